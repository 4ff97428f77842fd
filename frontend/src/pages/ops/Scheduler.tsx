import {
  App,
  Button,
  Card,
  DatePicker,
  Drawer,
  Form,
  Input,
  InputNumber,
  Popconfirm,
  Select,
  Space,
  Table,
  Tabs,
  Tag,
  Timeline,
  Typography,
} from 'antd';
import { PlusOutlined, ReloadOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import type { Dayjs } from 'dayjs';
import {
  deactivateGroup,
  issueGroupTasks,
  listEndpoints,
  listGroups,
  listHeartbeats,
  listTasks,
  retryTask,
  saveGroup,
  type DeviceGroup,
  type SchedulerTask,
} from '../../api/console';
import { CodeTag } from '../../components/CodeTag';
import { FormModal } from '../../components/FormModal';
import { errorText } from '../../lib/errors';
import { taskStatus } from '../../lib/labels';
import { expiryText } from '../../lib/operations';

interface GroupForm {
  name: string;
  description?: string;
  deviceEndpointIds: number[];
}

interface TaskForm {
  nextRunAt?: Dayjs | null;
  priority?: number;
  maxRetries?: number;
  note?: string;
}

function Groups({ onShowTasks }: { onShowTasks: (groupId: number) => void }) {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [dialog, setDialog] = useState<{ record: DeviceGroup | null } | null>(null);
  const [issuing, setIssuing] = useState<DeviceGroup | null>(null);
  const groups = useQuery({ queryKey: ['scheduler', 'groups'], queryFn: listGroups });
  const endpoints = useQuery({ queryKey: ['scheduler', 'endpoints'], queryFn: listEndpoints, enabled: !!dialog });
  const refresh = () => queryClient.invalidateQueries({ queryKey: ['scheduler'] });
  const deactivate = useMutation({
    mutationFn: (id: number) => deactivateGroup(id),
    onSuccess: () => {
      message.success('分组已停用');
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  return (
    <Card size="small">
      <Space style={{ marginBottom: 12, width: '100%', justifyContent: 'flex-end' }}>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialog({ record: null })}>
          新建分组
        </Button>
      </Space>
      <Table<DeviceGroup>
        rowKey="id"
        size="middle"
        loading={groups.isPending}
        dataSource={groups.data ?? []}
        locale={{ emptyText: groups.isError ? errorText(groups.error) : '暂无设备分组' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 个分组` }}
        expandable={{
          expandedRowRender: (group) => (
            <Table
              rowKey="deviceEndpointId"
              size="small"
              pagination={false}
              dataSource={group.members}
              columns={[
                { title: '设备名称', dataIndex: 'hostname', render: (v) => v ?? '—' },
                { title: 'IP 地址', dataIndex: 'ipAddress', render: (v) => v ?? '—' },
                { title: '资产编号', dataIndex: 'assetNo', render: (v) => v ?? '—' },
                { title: '最近上报', dataIndex: 'lastSeenAt', render: (v) => v ?? '—' },
              ]}
            />
          ),
        }}
        columns={[
          { title: '名称', dataIndex: 'name' },
          { title: '说明', dataIndex: 'description', render: (v) => v || '—' },
          { title: '设备数', dataIndex: 'memberCount', width: 80 },
          {
            title: '状态',
            dataIndex: 'status',
            width: 80,
            render: (v) => (v === 'active' ? <Tag color="green">启用</Tag> : <Tag>停用</Tag>),
          },
          { title: '更新时间', dataIndex: 'updatedAt', width: 180 },
          {
            title: '操作',
            key: 'actions',
            width: 260,
            render: (_, group) => (
              <Space size={0}>
                <Button type="link" size="small" disabled={group.status !== 'active'} onClick={() => setIssuing(group)}>
                  下发任务
                </Button>
                <Button type="link" size="small" onClick={() => onShowTasks(group.id)}>
                  查看任务
                </Button>
                <Button type="link" size="small" onClick={() => setDialog({ record: group })}>
                  编辑
                </Button>
                {group.status === 'active' && (
                  <Popconfirm
                    title={`确定停用分组“${group.name}”？`}
                    okText="停用"
                    okButtonProps={{ danger: true }}
                    onConfirm={() => deactivate.mutate(group.id)}
                  >
                    <Button type="link" size="small" danger>
                      停用
                    </Button>
                  </Popconfirm>
                )}
              </Space>
            ),
          },
        ]}
      />
      <FormModal<GroupForm>
        title={dialog?.record ? '编辑分组' : '新建分组'}
        open={!!dialog}
        onCancel={() => setDialog(null)}
        initialValues={
          dialog?.record
            ? {
                name: dialog.record.name,
                description: dialog.record.description ?? '',
                deviceEndpointIds: dialog.record.members.map((m) => m.deviceEndpointId),
              }
            : { deviceEndpointIds: [] }
        }
        onSubmit={async (values) => {
          await saveGroup(dialog?.record?.id ?? null, { ...values });
          message.success('分组已保存');
          setDialog(null);
          refresh();
        }}
      >
        <Form.Item name="name" label="分组名称" rules={[{ required: true, whitespace: true, message: '请输入分组名称' }]}>
          <Input maxLength={60} />
        </Form.Item>
        <Form.Item name="description" label="说明">
          <Input maxLength={200} />
        </Form.Item>
        <Form.Item name="deviceEndpointIds" label="设备" rules={[{ required: true, message: '请选择设备' }]}>
          <Select
            mode="multiple"
            showSearch
            optionFilterProp="label"
            loading={endpoints.isPending}
            options={(endpoints.data ?? []).map((d) => ({
              value: d.id,
              label: [d.hostname ?? d.deviceKey ?? `#${d.id}`, d.assetNo, d.ipAddress].filter(Boolean).join(' · '),
            }))}
          />
        </Form.Item>
      </FormModal>
      <FormModal<TaskForm>
        title={issuing ? `下发采集任务：${issuing.name}` : ''}
        open={!!issuing}
        okText="下发"
        onCancel={() => setIssuing(null)}
        initialValues={{ priority: 0, maxRetries: 3 }}
        onSubmit={async (values) => {
          if (!issuing) return;
          await issueGroupTasks(issuing.id, {
            nextRunAt: values.nextRunAt ? expiryText(values.nextRunAt.toDate()) : undefined,
            priority: values.priority,
            maxRetries: values.maxRetries,
            note: values.note?.trim() || undefined,
          });
          message.success('采集任务已下发');
          setIssuing(null);
          refresh();
        }}
      >
        <Form.Item name="nextRunAt" label="执行时间" extra="留空即立即执行">
          <DatePicker showTime style={{ width: '100%' }} />
        </Form.Item>
        <Form.Item name="priority" label="优先级">
          <InputNumber precision={0} style={{ width: '100%' }} />
        </Form.Item>
        <Form.Item name="maxRetries" label="最大重试次数">
          <InputNumber min={1} precision={0} style={{ width: '100%' }} />
        </Form.Item>
        <Form.Item name="note" label="备注">
          <Input maxLength={200} />
        </Form.Item>
      </FormModal>
    </Card>
  );
}

function Tasks({ groupId, onGroup }: { groupId?: number; onGroup: (id?: number) => void }) {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [status, setStatus] = useState<string | undefined>();
  const [beatsOf, setBeatsOf] = useState<SchedulerTask | null>(null);
  const groups = useQuery({ queryKey: ['scheduler', 'groups'], queryFn: listGroups });
  const tasks = useQuery({
    queryKey: ['scheduler', 'tasks', groupId, status],
    queryFn: () => listTasks({ groupId, status }),
  });
  const beats = useQuery({
    queryKey: ['scheduler', 'beats', beatsOf?.id],
    queryFn: () => listHeartbeats(beatsOf!.id),
    enabled: !!beatsOf,
  });
  const retry = useMutation({
    mutationFn: (id: number) => retryTask(id),
    onSuccess: () => {
      message.success('任务已重新入队');
      queryClient.invalidateQueries({ queryKey: ['scheduler'] });
    },
    onError: (e) => message.error(errorText(e)),
  });
  return (
    <Card size="small">
      <Space wrap style={{ marginBottom: 12 }}>
        <Select
          allowClear
          placeholder="全部分组"
          style={{ width: 200 }}
          value={groupId}
          onChange={(v) => onGroup(v)}
          options={(groups.data ?? []).map((g) => ({ value: g.id, label: g.name }))}
        />
        <Select
          allowClear
          placeholder="全部状态"
          style={{ width: 160 }}
          value={status}
          onChange={setStatus}
          options={Object.entries(taskStatus).map(([value, [text]]) => ({ value, label: text }))}
        />
        <Button icon={<ReloadOutlined />} onClick={() => tasks.refetch()}>
          刷新
        </Button>
      </Space>
      <Table<SchedulerTask>
        rowKey="id"
        size="middle"
        loading={tasks.isFetching}
        dataSource={tasks.data ?? []}
        locale={{ emptyText: tasks.isError ? errorText(tasks.error) : '暂无调度任务' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 个任务` }}
        scroll={{ x: 1400 }}
        columns={[
          { title: '编号', dataIndex: 'id', width: 70 },
          { title: '分组', dataIndex: 'groupName', width: 120, render: (v) => v ?? '—' },
          { title: '设备', key: 'device', width: 160, render: (_, t) => t.hostname ?? t.deviceKey ?? '—' },
          { title: '资产编号', dataIndex: 'assetNo', width: 110, render: (v) => v ?? '—' },
          { title: '状态', dataIndex: 'status', width: 100, render: (v) => <CodeTag table={taskStatus} code={v} /> },
          { title: '重试', key: 'retries', width: 70, render: (_, t) => `${t.retryCount}/${t.maxRetries}` },
          { title: '计划执行', dataIndex: 'nextRunAt', width: 180, render: (v) => v ?? '—' },
          { title: '最近心跳', dataIndex: 'lastHeartbeatAt', width: 180, render: (v) => v ?? '—' },
          { title: '最近采集', dataIndex: 'lastCollectedAt', width: 180, render: (v) => v ?? '—' },
          { title: '错误', dataIndex: 'lastError', render: (v) => v ?? '—' },
          {
            title: '操作',
            key: 'actions',
            width: 130,
            fixed: 'right',
            render: (_, task) => (
              <Space size={0}>
                <Button type="link" size="small" onClick={() => setBeatsOf(task)}>
                  心跳
                </Button>
                <Button type="link" size="small" onClick={() => retry.mutate(task.id)} disabled={task.status === 'completed'}>
                  重试
                </Button>
              </Space>
            ),
          },
        ]}
      />
      <Drawer title={beatsOf ? `任务 #${beatsOf.id} 的心跳` : ''} open={!!beatsOf} onClose={() => setBeatsOf(null)} width={480}>
        {beats.isError && <Typography.Text type="danger">{errorText(beats.error)}</Typography.Text>}
        {beats.data?.length === 0 && <Typography.Text type="secondary">暂无心跳</Typography.Text>}
        <Timeline
          items={(beats.data ?? []).map((b) => ({
            children: (
              <div>
                <CodeTag table={taskStatus} code={b.status} /> {b.message}
                <div>
                  <Typography.Text type="secondary">{b.createdAt}</Typography.Text>
                </div>
              </div>
            ),
          }))}
        />
      </Drawer>
    </Card>
  );
}

export function SchedulerPage() {
  const [tab, setTab] = useState('groups');
  const [groupId, setGroupId] = useState<number | undefined>();
  return (
    <div>
      <Typography.Title level={3}>设备分组与任务</Typography.Title>
      <Tabs
        activeKey={tab}
        onChange={setTab}
        items={[
          {
            key: 'groups',
            label: '设备分组',
            children: (
              <Groups
                onShowTasks={(id) => {
                  setGroupId(id);
                  setTab('tasks');
                }}
              />
            ),
          },
          { key: 'tasks', label: '调度任务', children: <Tasks groupId={groupId} onGroup={setGroupId} /> },
        ]}
      />
    </div>
  );
}
