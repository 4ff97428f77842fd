import {
  App,
  Button,
  Card,
  Drawer,
  Dropdown,
  Form,
  Input,
  InputNumber,
  Popconfirm,
  Segmented,
  Select,
  Space,
  Table,
  Tabs,
  Timeline,
  Typography,
} from 'antd';
import { DownOutlined, PlusOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import {
  applyDomainAction,
  deleteDomainRecord,
  deleteSupportItem,
  listDomainEvents,
  listDomainRecords,
  listSupportItems,
  saveDomainRecord,
  saveSupportItem,
  type DomainRecord,
  type SupportItem,
} from '../../api/console';
import { CodeTag } from '../../components/CodeTag';
import { FormModal } from '../../components/FormModal';
import { errorText } from '../../lib/errors';
import { domainActionLabels, domainTypes, label, recordStatus, supportTypes } from '../../lib/labels';
import { domainActions, quantitySign } from '../../lib/operations';

const typeOptions = (table: Record<string, string>) => Object.entries(table).map(([value, text]) => ({ value, label: text }));

interface ItemForm {
  code: string;
  name: string;
  status: string;
  sortOrder?: number;
  description?: string;
}

function SupportItems() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [type, setType] = useState('location');
  const [dialog, setDialog] = useState<{ record: SupportItem | null } | null>(null);
  const items = useQuery({ queryKey: ['support-items', type], queryFn: () => listSupportItems(type) });
  const remove = useMutation({
    mutationFn: (id: number) => deleteSupportItem(id),
    onSuccess: () => {
      message.success('已删除');
      queryClient.invalidateQueries({ queryKey: ['support-items'] });
    },
    onError: (e) => message.error(errorText(e)),
  });
  return (
    <Card size="small">
      <Space style={{ marginBottom: 12, width: '100%', justifyContent: 'space-between' }} wrap>
        <Segmented value={type} onChange={(v) => setType(String(v))} options={typeOptions(supportTypes)} />
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialog({ record: null })}>
          新增{supportTypes[type]}
        </Button>
      </Space>
      <Table<SupportItem>
        rowKey="id"
        size="middle"
        loading={items.isPending}
        dataSource={items.data ?? []}
        locale={{ emptyText: items.isError ? errorText(items.error) : '暂无数据' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 项` }}
        columns={[
          { title: '编码', dataIndex: 'code', width: 120 },
          { title: '名称', dataIndex: 'name' },
          { title: '状态', dataIndex: 'status', width: 90, render: (v) => <CodeTag table={recordStatus} code={v} /> },
          { title: '排序', dataIndex: 'sortOrder', width: 70 },
          { title: '引用资产', dataIndex: 'assetCount', width: 90 },
          { title: '说明', dataIndex: 'description', render: (v) => v ?? '—' },
          {
            title: '操作',
            key: 'actions',
            width: 130,
            render: (_, item) => (
              <Space>
                <Button type="link" size="small" onClick={() => setDialog({ record: item })}>
                  编辑
                </Button>
                <Popconfirm
                  title={`确定删除“${item.name}”？`}
                  okText="删除"
                  okButtonProps={{ danger: true }}
                  onConfirm={() => remove.mutate(item.id)}
                >
                  <Button type="link" size="small" danger>
                    删除
                  </Button>
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <FormModal<ItemForm>
        title={`${dialog?.record ? '编辑' : '新增'}${supportTypes[type]}`}
        open={!!dialog}
        onCancel={() => setDialog(null)}
        initialValues={
          dialog?.record
            ? { ...dialog.record, description: dialog.record.description ?? '' }
            : { status: 'active', sortOrder: 0 }
        }
        onSubmit={async (values) => {
          await saveSupportItem(dialog?.record?.id ?? null, { type, ...values });
          message.success('已保存');
          setDialog(null);
          queryClient.invalidateQueries({ queryKey: ['support-items'] });
        }}
      >
        <Form.Item name="code" label="编码" rules={[{ required: true, whitespace: true, message: '请输入编码' }]}>
          <Input maxLength={40} />
        </Form.Item>
        <Form.Item name="name" label="名称" rules={[{ required: true, whitespace: true, message: '请输入名称' }]}>
          <Input maxLength={80} />
        </Form.Item>
        <Form.Item name="status" label="状态">
          <Select options={[{ value: 'active', label: '启用' }, { value: 'inactive', label: '停用' }]} />
        </Form.Item>
        <Form.Item name="sortOrder" label="排序">
          <InputNumber precision={0} style={{ width: '100%' }} />
        </Form.Item>
        <Form.Item name="description" label="说明">
          <Input.TextArea rows={2} maxLength={200} />
        </Form.Item>
      </FormModal>
    </Card>
  );
}

interface RecordForm {
  type: string;
  code: string;
  title: string;
  assetNo?: string;
  ownerName?: string;
  quantity?: number;
  amount?: number | null;
  vendor?: string;
  startedAt?: string;
  dueAt?: string;
  description?: string;
}

interface ActionForm {
  note?: string;
  quantity?: number;
}

function DomainRecords() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [type, setType] = useState<string | undefined>();
  const [keyword, setKeyword] = useState('');
  const [dialog, setDialog] = useState<{ record: DomainRecord | null } | null>(null);
  const [acting, setActing] = useState<{ record: DomainRecord; action: string } | null>(null);
  const [historyOf, setHistoryOf] = useState<DomainRecord | null>(null);
  const records = useQuery({
    queryKey: ['domain-records', type ?? '', keyword],
    queryFn: () => listDomainRecords(type ?? '', keyword),
  });
  const events = useQuery({
    queryKey: ['domain-records', 'events', historyOf?.id],
    queryFn: () => listDomainEvents(historyOf!.id),
    enabled: !!historyOf,
  });
  const refresh = () => queryClient.invalidateQueries({ queryKey: ['domain-records'] });
  const remove = useMutation({
    mutationFn: (id: number) => deleteDomainRecord(id),
    onSuccess: () => {
      message.success('已删除');
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const sign = acting ? quantitySign(acting.record.type, acting.action) : null;

  return (
    <Card size="small">
      <Space style={{ marginBottom: 12, width: '100%', justifyContent: 'space-between' }} wrap>
        <Space wrap>
          <Select
            allowClear
            placeholder="全部类型"
            style={{ width: 140 }}
            value={type}
            onChange={setType}
            options={typeOptions(domainTypes)}
          />
          <Input.Search
            allowClear
            placeholder="编码、标题、资产编号、使用人或厂商"
            style={{ width: 300 }}
            onSearch={(v) => setKeyword(v.trim())}
          />
        </Space>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialog({ record: null })}>
          新增记录
        </Button>
      </Space>
      <Table<DomainRecord>
        rowKey="id"
        size="middle"
        loading={records.isPending}
        dataSource={records.data ?? []}
        locale={{ emptyText: records.isError ? errorText(records.error) : '暂无记录' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 条` }}
        scroll={{ x: 1100 }}
        columns={[
          { title: '类型', dataIndex: 'type', width: 90, render: (v) => label(domainTypes, v) },
          { title: '编码', dataIndex: 'code', width: 110 },
          { title: '标题', dataIndex: 'title' },
          { title: '状态', dataIndex: 'status', width: 90, render: (v) => <CodeTag table={recordStatus} code={v} /> },
          { title: '数量', dataIndex: 'quantity', width: 70 },
          { title: '资产编号', dataIndex: 'assetNo', width: 110, render: (v) => v ?? '—' },
          { title: '使用人', dataIndex: 'ownerName', width: 90, render: (v) => v ?? '—' },
          { title: '厂商', dataIndex: 'vendor', width: 100, render: (v) => v ?? '—' },
          { title: '到期', dataIndex: 'dueAt', width: 110, render: (v) => v ?? '—' },
          {
            title: '操作',
            key: 'actions',
            width: 230,
            fixed: 'right',
            render: (_, record) => (
              <Space size={0}>
                <Dropdown
                  menu={{
                    items: domainActions(record.type).map(({ action, to }) => ({
                      key: action,
                      label: `${label(domainActionLabels, action)} → ${recordStatus[to]?.[0] ?? to}`,
                    })),
                    onClick: ({ key }) => setActing({ record, action: key }),
                  }}
                >
                  <Button type="link" size="small">
                    动作 <DownOutlined />
                  </Button>
                </Dropdown>
                <Button type="link" size="small" onClick={() => setHistoryOf(record)}>
                  记录
                </Button>
                <Button type="link" size="small" onClick={() => setDialog({ record })}>
                  编辑
                </Button>
                <Popconfirm
                  title={`确定删除“${record.title}”？`}
                  description="删除后其操作记录一并删除。"
                  okText="删除"
                  okButtonProps={{ danger: true }}
                  onConfirm={() => remove.mutate(record.id)}
                >
                  <Button type="link" size="small" danger>
                    删除
                  </Button>
                </Popconfirm>
              </Space>
            ),
          },
        ]}
      />
      <FormModal<RecordForm>
        title={dialog?.record ? '编辑记录' : '新增记录'}
        open={!!dialog}
        onCancel={() => setDialog(null)}
        initialValues={
          dialog?.record
            ? {
                ...dialog.record,
                assetNo: dialog.record.assetNo ?? '',
                ownerName: dialog.record.ownerName ?? '',
                vendor: dialog.record.vendor ?? '',
                startedAt: dialog.record.startedAt ?? '',
                dueAt: dialog.record.dueAt ?? '',
                description: dialog.record.description ?? '',
              }
            : { type: type ?? 'accessory', quantity: 1 }
        }
        onSubmit={async (values) => {
          const record = dialog?.record ?? null;
          await saveDomainRecord(record?.id ?? null, {
            ...values,
            status: record?.status,
            assetId: record?.assetId ?? undefined,
            amount: values.amount ?? undefined,
            metadata: record?.metadata ?? undefined,
          });
          message.success('已保存');
          setDialog(null);
          refresh();
        }}
      >
        <Form.Item name="type" label="类型" rules={[{ required: true, message: '请选择类型' }]}>
          <Select options={typeOptions(domainTypes)} />
        </Form.Item>
        <Form.Item name="code" label="编码" rules={[{ required: true, whitespace: true, message: '请输入编码' }]}>
          <Input maxLength={40} />
        </Form.Item>
        <Form.Item name="title" label="标题" rules={[{ required: true, whitespace: true, message: '请输入标题' }]}>
          <Input maxLength={120} />
        </Form.Item>
        <Space.Compact block>
          <Form.Item name="quantity" label="数量" style={{ flex: 1 }}>
            <InputNumber precision={0} style={{ width: '100%' }} />
          </Form.Item>
          <Form.Item name="amount" label="金额" style={{ flex: 1 }}>
            <InputNumber style={{ width: '100%' }} />
          </Form.Item>
        </Space.Compact>
        <Form.Item name="assetNo" label="资产编号">
          <Input maxLength={60} />
        </Form.Item>
        <Form.Item name="ownerName" label="使用人">
          <Input maxLength={60} />
        </Form.Item>
        <Form.Item name="vendor" label="厂商">
          <Input maxLength={80} />
        </Form.Item>
        <Form.Item name="startedAt" label="开始日期" extra="例如 2025-01-01">
          <Input maxLength={30} />
        </Form.Item>
        <Form.Item name="dueAt" label="到期日期">
          <Input maxLength={30} />
        </Form.Item>
        <Form.Item name="description" label="说明">
          <Input.TextArea rows={2} maxLength={500} />
        </Form.Item>
      </FormModal>
      <FormModal<ActionForm>
        title={acting ? `${label(domainActionLabels, acting.action)}：${acting.record.title}` : ''}
        open={!!acting}
        okText="确定"
        onCancel={() => setActing(null)}
        onSubmit={async (values) => {
          if (!acting) return;
          await applyDomainAction(acting.record.id, {
            action: acting.action,
            note: values.note?.trim() || undefined,
            quantityDelta: sign && values.quantity ? sign * values.quantity : undefined,
          });
          message.success('已记录');
          setActing(null);
          refresh();
        }}
      >
        {sign !== null && (
          <Form.Item name="quantity" label={sign > 0 ? '发放数量' : '领用数量'} rules={[{ required: true, message: '请输入数量' }]}>
            <InputNumber min={1} precision={0} style={{ width: '100%' }} />
          </Form.Item>
        )}
        <Form.Item name="note" label="备注">
          <Input.TextArea rows={2} maxLength={200} />
        </Form.Item>
      </FormModal>
      <Drawer title={historyOf ? `操作记录：${historyOf.title}` : ''} open={!!historyOf} onClose={() => setHistoryOf(null)} width={480}>
        {events.isError && <Typography.Text type="danger">{errorText(events.error)}</Typography.Text>}
        {events.data?.length === 0 && <Typography.Text type="secondary">暂无操作记录</Typography.Text>}
        <Timeline
          items={(events.data ?? []).map((e) => ({
            children: (
              <div>
                <Typography.Text strong>{label(domainActionLabels, e.action)}</Typography.Text>{' '}
                {e.fromStatus && e.toStatus && (
                  <Typography.Text type="secondary">
                    {recordStatus[e.fromStatus]?.[0] ?? e.fromStatus} → {recordStatus[e.toStatus]?.[0] ?? e.toStatus}
                  </Typography.Text>
                )}
                {e.quantityDelta !== null && <div>数量变化：{e.quantityDelta > 0 ? `+${e.quantityDelta}` : e.quantityDelta}</div>}
                {e.note && <div>{e.note}</div>}
                <Typography.Text type="secondary">
                  {e.createdAt} · {e.operatorName ?? '—'}
                </Typography.Text>
              </div>
            ),
          }))}
        />
      </Drawer>
    </Card>
  );
}

export function MasterDataPage() {
  return (
    <div>
      <Typography.Title level={3}>主数据与扩展记录</Typography.Title>
      <Tabs
        items={[
          { key: 'support', label: '主数据', children: <SupportItems /> },
          { key: 'domain', label: '扩展记录', children: <DomainRecords /> },
        ]}
      />
    </div>
  );
}
