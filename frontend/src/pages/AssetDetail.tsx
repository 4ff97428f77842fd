import { Alert, App, Button, Card, Collapse, Descriptions, Empty, Skeleton, Space, Table, Tabs, Tag, Typography } from 'antd';
import { ArrowLeftOutlined } from '@ant-design/icons';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { assetKeys, getAsset } from '../api/assets';
import type { Asset, DisplayAsset, HardwareComponent, ResultRow, Snapshot } from '../api/types';
import { AssetDialogs, type AssetDialog } from '../components/AssetDialogs';
import { ChangeHistory } from '../components/ChangeHistory';
import { AssetStatusTag } from '../components/StatusTag';
import { errorText } from '../lib/errors';

const dash = (v: unknown) => (v === null || v === undefined || v === '' ? '—' : String(v));

function JsonBlock({ value }: { value: unknown }) {
  return (
    <pre style={{ maxHeight: 420, overflow: 'auto', background: '#f6f8fa', padding: 12, fontSize: 12, margin: 0 }}>
      {JSON.stringify(value, null, 2)}
    </pre>
  );
}

function fieldStatusTag(status: string | null) {
  if (status === 'collected') return <Tag color="green">已采集</Tag>;
  if (!status) return <Tag>未知</Tag>;
  if (status === 'manual') return <Tag color="blue">手工</Tag>;
  return <Tag color="orange">{status}</Tag>;
}

function FieldRows({ rows }: { rows: ResultRow[] }) {
  if (rows.length === 0) return <Empty description="暂无字段" />;
  const groups = new Map<string, ResultRow[]>();
  rows.forEach((row) => groups.set(row.fieldGroup, [...(groups.get(row.fieldGroup) ?? []), row]));
  return (
    <Collapse
      defaultActiveKey={[...groups.keys()].slice(0, 3)}
      items={[...groups].map(([group, items]) => ({
        key: group,
        label: `${group}（${items.length}）`,
        children: (
          <Table<ResultRow>
            rowKey="id"
            size="small"
            pagination={false}
            dataSource={items}
            columns={[
              { title: '字段', dataIndex: 'fieldName', width: 200 },
              { title: '值', dataIndex: 'fieldValue', render: dash },
              { title: '状态', dataIndex: 'fieldStatus', width: 110, render: fieldStatusTag },
              { title: '失败原因', dataIndex: 'failureReasonCode', width: 140, render: dash },
            ]}
          />
        ),
      }))}
    />
  );
}

function Components({ rows }: { rows: HardwareComponent[] }) {
  return (
    <Table<HardwareComponent>
      rowKey="id"
      size="small"
      dataSource={rows}
      pagination={false}
      scroll={{ x: 900 }}
      locale={{ emptyText: '暂无部件' }}
      columns={[
        { title: '类型', dataIndex: 'componentType', width: 110 },
        { title: '品牌', dataIndex: 'vendor', render: dash },
        { title: '型号', dataIndex: 'model', render: dash },
        { title: '序列号', dataIndex: 'serialNumber', render: dash },
        { title: '容量', dataIndex: 'capacityBytes', render: (v: number | null) => (v ? `${(v / 1024 ** 3).toFixed(1)} GB` : '—') },
        { title: '速率', dataIndex: 'speedText', render: dash },
        { title: '接口', dataIndex: 'interfaceType', render: dash },
        {
          title: '过滤',
          dataIndex: 'filtered',
          render: (filtered: boolean, row) => (filtered ? <Tag color="default">已过滤：{row.filterReason ?? '—'}</Tag> : '—'),
        },
      ]}
    />
  );
}

function Displays({ asset }: { asset: Asset }) {
  return (
    <>
      {asset.linkedHost && (
        <Alert
          type="info"
          showIcon
          style={{ marginBottom: 12 }}
          message={
            <span>
              连接的主机：<Link to={`/assets/${asset.linkedHost.assetId}`}>{asset.linkedHost.assetNo} {asset.linkedHost.computerName}</Link>
            </span>
          }
        />
      )}
      <Table<DisplayAsset>
        rowKey="id"
        size="small"
        dataSource={asset.displayAssets}
        pagination={false}
        scroll={{ x: 800 }}
        locale={{ emptyText: '暂无显示器' }}
        columns={[
          { title: '品牌', dataIndex: 'vendor', render: dash },
          { title: '型号', dataIndex: 'model', render: dash },
          { title: '序列号', dataIndex: 'serialNumber', render: dash },
          { title: '生产', key: 'made', render: (_, d) => (d.manufactureYear ? `${d.manufactureYear} 年第 ${d.manufactureWeek ?? '?'} 周` : '—') },
          { title: '连接', key: 'connection', render: (_, d) => dash(d.connection?.type) },
          { title: '最近出现', key: 'seen', render: (_, d) => dash(d.connection?.lastSeenAt) },
        ]}
      />
    </>
  );
}

const sourceLabels: Record<string, string> = {
  'release-token': '员工自助',
  'batch-assignment': '批次分配',
  'direct-device': '设备直连',
};

function Snapshots({ snapshots }: { snapshots: Snapshot[] }) {
  if (snapshots.length === 0) return <Empty description="暂无采集快照" />;
  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      {snapshots.map((s) => (
        <Card key={s.id} size="small" title={`快照 #${s.id} · ${dash(s.collectedAt)}`}>
          <Descriptions size="small" column={{ xs: 1, md: 3 }} style={{ marginBottom: 8 }}>
            <Descriptions.Item label="采集器版本">{dash(s.collectorVersion)}</Descriptions.Item>
            <Descriptions.Item label="内核版本">{dash(s.runtimeVersion)}</Descriptions.Item>
            <Descriptions.Item label="规则版本">{dash(s.rulesVersion)}</Descriptions.Item>
            <Descriptions.Item label="来源">{sourceLabels[s.collectionSource] ?? s.collectionSource}</Descriptions.Item>
            <Descriptions.Item label="计划">{s.planStatus === 'planned-collected' ? '计划内' : '计划外'}</Descriptions.Item>
            <Descriptions.Item label="批次">{s.batchName ? `${s.batchName}（${dash(s.batchCode)}）` : '—'}</Descriptions.Item>
          </Descriptions>
          <Collapse
            size="small"
            items={[
              { key: 'raw', label: '原始数据', children: <JsonBlock value={s.layers.raw} /> },
              { key: 'normalized', label: '规范化数据', children: <JsonBlock value={s.layers.normalized} /> },
              { key: 'display', label: '展示数据', children: <JsonBlock value={s.layers.display} /> },
            ]}
          />
        </Card>
      ))}
    </Space>
  );
}

export function AssetDetailPage() {
  const { message } = App.useApp();
  const id = Number(useParams().id);
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [dialog, setDialog] = useState<AssetDialog>(null);
  const asset = useQuery({ queryKey: assetKeys.detail(id), queryFn: () => getAsset(id), enabled: Number.isSafeInteger(id) && id > 0 });

  if (!Number.isSafeInteger(id) || id <= 0) return <Alert type="error" showIcon message="资产不存在" />;
  if (asset.isPending) return <Skeleton active />;
  if (asset.isError)
    return (
      <Space direction="vertical">
        <Alert type="error" showIcon message={errorText(asset.error)} />
        <Button onClick={() => navigate('/assets')}>返回资产台账</Button>
      </Space>
    );
  const a = asset.data;
  const projection = (a.hardwareProjection ?? {}) as Record<string, unknown>;
  const holder = a.assignment;

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Space wrap>
          <Button icon={<ArrowLeftOutlined />} onClick={() => navigate(-1)} />
          <Typography.Title level={3} style={{ margin: 0 }}>
            {a.assetNo} {a.computerName}
          </Typography.Title>
          <AssetStatusTag status={a.status} />
          {a.dataSource === 'collector' ? <Tag color="purple">采集</Tag> : <Tag>手工</Tag>}
        </Space>
        <Space wrap>
          <Button onClick={() => setDialog({ kind: 'assign', asset: a })}>分配</Button>
          <Button onClick={() => setDialog({ kind: 'exception', asset: a })}>登记异常</Button>
          {a.editable && (
            <Button type="primary" onClick={() => setDialog({ kind: 'edit', asset: a })}>
              编辑
            </Button>
          )}
        </Space>
      </Space>
      <Card size="small" style={{ marginBottom: 16 }}>
        <Descriptions size="small" column={{ xs: 1, md: 3 }}>
          <Descriptions.Item label="序列号">{dash(a.serialNumber)}</Descriptions.Item>
          <Descriptions.Item label="品牌">{dash(a.vendor)}</Descriptions.Item>
          <Descriptions.Item label="型号">{dash(a.model)}</Descriptions.Item>
          <Descriptions.Item label="类别">{dash(a.categoryName)}</Descriptions.Item>
          <Descriptions.Item label="使用人">{dash(holder?.personName ?? holder?.manualPersonName)}</Descriptions.Item>
          <Descriptions.Item label="公司 / 部门">{holder ? [holder.organizationName, holder.departmentName].filter(Boolean).join(' / ') || '—' : '—'}</Descriptions.Item>
          <Descriptions.Item label="采集次数">{a.collectionCount}</Descriptions.Item>
          <Descriptions.Item label="最近采集">{dash(a.lastCollectedAt)}</Descriptions.Item>
          <Descriptions.Item label="更新时间">{dash(a.updatedAt)}</Descriptions.Item>
          <Descriptions.Item label="设备标识">{a.deviceEndpoints.map((d) => d.hostname ?? d.deviceKey).join('、') || '—'}</Descriptions.Item>
          <Descriptions.Item label="说明" span={2}>
            {dash(a.description)}
          </Descriptions.Item>
        </Descriptions>
      </Card>
      <Card size="small">
        <Tabs
          items={[
            {
              key: 'hardware',
              label: '硬件概览',
              children: (
                <Descriptions size="small" bordered column={1}>
                  <Descriptions.Item label="操作系统">{dash(projection.operatingSystem)}</Descriptions.Item>
                  <Descriptions.Item label="CPU">{dash(projection.cpu)}</Descriptions.Item>
                  <Descriptions.Item label="内存">{dash(projection.memory)}</Descriptions.Item>
                  <Descriptions.Item label="硬盘">{dash(projection.disk)}</Descriptions.Item>
                  <Descriptions.Item label="网络">{dash(projection.network)}</Descriptions.Item>
                </Descriptions>
              ),
            },
            { key: 'fields', label: `采集字段（${a.resultRows.length}）`, children: <FieldRows rows={a.resultRows} /> },
            { key: 'components', label: `部件（${a.hardwareComponents.length}）`, children: <Components rows={a.hardwareComponents} /> },
            { key: 'displays', label: `显示器（${a.displayAssets.length}）`, children: <Displays asset={a} /> },
            { key: 'snapshots', label: `采集快照（${a.snapshots.length}）`, children: <Snapshots snapshots={a.snapshots} /> },
            { key: 'changes', label: `配置变化（${a.configurationChanges.length}）`, children: <ChangeHistory changes={a.configurationChanges} /> },
          ]}
        />
      </Card>
      <AssetDialogs
        dialog={dialog}
        onClose={() => setDialog(null)}
        onSaved={(saved, text) => {
          message.success(text);
          setDialog(null);
          queryClient.setQueryData(assetKeys.detail(id), saved);
          queryClient.invalidateQueries({ queryKey: ['assets', 'list'] });
        }}
      />
    </div>
  );
}
