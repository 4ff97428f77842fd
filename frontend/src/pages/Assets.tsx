import { App, Button, Card, Input, Select, Space, Table, Tag, Typography } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { keepPreviousData, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { Link, useNavigate, useSearchParams } from 'react-router-dom';
import { assetKeys, deleteAssets, listAssets, setAssetStatus } from '../api/assets';
import type { Asset } from '../api/types';
import { AssetDialogs, type AssetDialog } from '../components/AssetDialogs';
import { ASSET_STATUSES, AssetStatusTag } from '../components/StatusTag';
import { errorText } from '../lib/errors';
import { PAGE_SIZES, clampPage, readListParams, toLimitOffset, writeListParams, type ListParams } from '../lib/paging';

function holder(asset: Asset): string {
  const a = asset.assignment;
  if (!a) return '—';
  return a.personName ?? a.manualPersonName ?? ([a.organizationName, a.departmentName].filter(Boolean).join(' / ') || '—');
}

export function AssetsPage() {
  const { message, modal } = App.useApp();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [search, setSearch] = useSearchParams();
  const params = readListParams(search);
  const [selected, setSelected] = useState<number[]>([]);
  const [bulkStatus, setBulkStatus] = useState<string | undefined>();
  const [dialog, setDialog] = useState<AssetDialog>(null);
  const [keywordText, setKeywordText] = useState(params.keyword);

  const update = (next: Partial<ListParams>) => setSearch(writeListParams({ ...params, ...next }));
  const query = { ...toLimitOffset(params.page, params.pageSize), keyword: params.keyword };
  const assets = useQuery({ queryKey: assetKeys.list(query), queryFn: () => listAssets(query), placeholderData: keepPreviousData });

  // A page that no longer exists (after deletions, or from an old link) moves back to the last one.
  const total = assets.data?.total;
  useEffect(() => {
    if (total === undefined) return;
    const page = clampPage(params.page, params.pageSize, total);
    if (page !== params.page) update({ page });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [total, params.page, params.pageSize]);

  const refresh = () => {
    setSelected([]);
    queryClient.invalidateQueries({ queryKey: ['assets'] });
    queryClient.invalidateQueries({ queryKey: ['health'] });
  };
  const statusChange = useMutation({
    mutationFn: ({ ids, status }: { ids: number[]; status: string }) => setAssetStatus(ids, status),
    onSuccess: (reply) => {
      message.success(`已更新 ${reply.updated} 项资产的状态`);
      setBulkStatus(undefined);
      refresh();
    },
    onError: (error) => message.error(errorText(error)),
  });
  const removal = useMutation({
    mutationFn: deleteAssets,
    onSuccess: (reply) => {
      message.success(`已删除 ${reply.deleted} 项资产`);
      refresh();
    },
    onError: (error) => message.error(errorText(error)),
  });

  const confirmStatus = () => {
    const label = ASSET_STATUSES.find((s) => s.value === bulkStatus)?.label ?? bulkStatus;
    modal.confirm({
      title: '批量修改状态',
      content: `确定将选中的 ${selected.length} 项资产改为“${label}”？`,
      okText: '确定',
      onOk: () => statusChange.mutateAsync({ ids: selected, status: bulkStatus! }).catch(() => undefined),
    });
  };
  const confirmDelete = () =>
    modal.confirm({
      title: '批量删除资产',
      content: `确定删除选中的 ${selected.length} 项资产？删除后不可恢复。`,
      okText: '删除',
      okButtonProps: { danger: true },
      onOk: () => removal.mutateAsync(selected).catch(() => undefined),
    });

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Typography.Title level={3} style={{ margin: 0 }}>
          资产台账
        </Typography.Title>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialog({ kind: 'edit', asset: null })}>
          手工新增资产
        </Button>
      </Space>
      <Card size="small">
        <Space wrap style={{ marginBottom: 12 }}>
          <Input.Search
            allowClear
            placeholder="资产编号、设备名称、序列号或使用人"
            style={{ width: 300 }}
            value={keywordText}
            onChange={(e) => {
              setKeywordText(e.target.value);
              if (!e.target.value) update({ keyword: '', page: 1 });
            }}
            onSearch={(value) => update({ keyword: value.trim(), page: 1 })}
          />
          <Select
            placeholder="选择目标状态"
            style={{ width: 160 }}
            value={bulkStatus}
            onChange={setBulkStatus}
            options={ASSET_STATUSES}
            disabled={selected.length === 0}
          />
          <Button disabled={selected.length === 0 || !bulkStatus} onClick={confirmStatus}>
            批量改状态
          </Button>
          <Button danger disabled={selected.length === 0} onClick={confirmDelete}>
            批量删除
          </Button>
          {selected.length > 0 && <Typography.Text type="secondary">已选 {selected.length} 项</Typography.Text>}
        </Space>
        <Table<Asset>
          rowKey="id"
          size="middle"
          loading={assets.isFetching}
          dataSource={assets.data?.items ?? []}
          locale={{ emptyText: assets.isError ? errorText(assets.error) : '暂无资产' }}
          rowSelection={{ selectedRowKeys: selected, onChange: (keys) => setSelected(keys as number[]), preserveSelectedRowKeys: true }}
          scroll={{ x: 1100 }}
          pagination={{
            current: params.page,
            pageSize: params.pageSize,
            total: assets.data?.total ?? 0,
            showSizeChanger: true,
            pageSizeOptions: PAGE_SIZES.map(String),
            showTotal: (count) => `共 ${count} 项`,
            onChange: (page, pageSize) => update({ page: pageSize === params.pageSize ? page : 1, pageSize }),
          }}
          columns={[
            { title: '资产编号', dataIndex: 'assetNo', width: 100, render: (no, asset) => <Link to={`/assets/${asset.id}`}>{no}</Link> },
            { title: '设备名称', dataIndex: 'computerName', render: (v) => v ?? '—' },
            { title: '类别', dataIndex: 'categoryName', width: 100, render: (v) => v ?? '—' },
            { title: '品牌型号', key: 'model', render: (_, a) => [a.vendor, a.model].filter(Boolean).join(' ') || '—' },
            { title: '序列号', dataIndex: 'serialNumber', render: (v) => v ?? '—' },
            { title: '状态', dataIndex: 'status', width: 90, render: (v) => <AssetStatusTag status={v} /> },
            { title: '使用人', key: 'holder', render: (_, a) => holder(a) },
            {
              title: '来源',
              dataIndex: 'dataSource',
              width: 80,
              render: (v) => (v === 'collector' ? <Tag color="purple">采集</Tag> : <Tag>手工</Tag>),
            },
            { title: '最近采集', dataIndex: 'lastCollectedAt', width: 180, render: (v) => v ?? '—' },
            {
              title: '操作',
              key: 'actions',
              fixed: 'right',
              width: 210,
              render: (_, asset) => (
                <Space size={0}>
                  <Button type="link" size="small" onClick={() => navigate(`/assets/${asset.id}`)}>
                    详情
                  </Button>
                  <Button type="link" size="small" onClick={() => setDialog({ kind: 'assign', asset })}>
                    分配
                  </Button>
                  <Button type="link" size="small" onClick={() => setDialog({ kind: 'exception', asset })}>
                    异常
                  </Button>
                  {asset.editable && (
                    <Button type="link" size="small" onClick={() => setDialog({ kind: 'edit', asset })}>
                      编辑
                    </Button>
                  )}
                </Space>
              ),
            },
          ]}
        />
      </Card>
      <AssetDialogs
        dialog={dialog}
        onClose={() => setDialog(null)}
        onSaved={(_asset, text) => {
          message.success(text);
          setDialog(null);
          refresh();
        }}
      />
    </div>
  );
}
