import {
  App,
  Button,
  Card,
  Col,
  DatePicker,
  Descriptions,
  Drawer,
  Form,
  Input,
  Popconfirm,
  Progress,
  Row,
  Select,
  Space,
  Statistic,
  Table,
  Tag,
  TreeSelect,
  Typography,
} from 'antd';
import { DownloadOutlined, PlusOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import type { Dayjs } from 'dayjs';
import {
  createBatch,
  downloadBatch,
  issueTokens,
  listBatches,
  listTokens,
  revokeToken,
  type Batch,
  type ReleaseToken,
} from '../../api/console';
import { listCompanies, listDepartments, orgKeys } from '../../api/org';
import { CodeTag } from '../../components/CodeTag';
import { FormModal } from '../../components/FormModal';
import { errorText } from '../../lib/errors';
import { tokenStatus } from '../../lib/labels';
import { expiryText, percent, saveBlob, tokenCoverage } from '../../lib/operations';
import { departmentOptions } from '../../lib/tree';

interface BatchForm {
  organizationId: number;
  batchName: string;
  selectedDepartmentIds?: number[];
  note?: string;
}

const EXPORT_SCOPES = [
  { value: 'all', label: '全部人员' },
  { value: 'pending', label: '未完成' },
  { value: 'abnormal', label: '异常' },
];

function BatchDetail({ batch }: { batch: Batch }) {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [expiry, setExpiry] = useState<Dayjs | null>(null);
  const [scope, setScope] = useState('all');
  const tokens = useQuery({ queryKey: ['batches', 'tokens', batch.id], queryFn: () => listTokens(batch.id) });
  const refresh = () => queryClient.invalidateQueries({ queryKey: ['batches'] });
  const issue = useMutation({
    mutationFn: () => issueTokens(batch.id, expiry ? expiryText(expiry.toDate()) : null),
    onSuccess: (rows) => {
      message.success(`发布令牌已签发，共 ${rows.length} 个`);
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const revoke = useMutation({
    mutationFn: (token: ReleaseToken) => revokeToken(batch.id, token.id),
    onSuccess: () => {
      message.success('发布令牌已作废');
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const exporting = useMutation({
    mutationFn: () => downloadBatch(batch.id, scope),
    onSuccess: ({ blob, fileName }) => saveBlob(blob, fileName),
    onError: (e) => message.error(errorText(e)),
  });
  const coverage = tokenCoverage(tokens.data ?? [], batch.plannedCount);

  return (
    <Space direction="vertical" size="middle" style={{ width: '100%' }}>
      <Descriptions size="small" column={2} bordered>
        <Descriptions.Item label="批次编码">{batch.batchCode}</Descriptions.Item>
        <Descriptions.Item label="公司">{batch.organizationName}</Descriptions.Item>
        <Descriptions.Item label="创建时间">{batch.createdAt}</Descriptions.Item>
        <Descriptions.Item label="状态">{batch.status === 'active' ? '进行中' : '已停用'}</Descriptions.Item>
        <Descriptions.Item label="备注" span={2}>
          {batch.note || '—'}
        </Descriptions.Item>
      </Descriptions>
      <Card size="small" title="令牌覆盖">
        <Row gutter={16}>
          <Col span={6}>
            <Statistic title="计划人数" value={coverage.planned} />
          </Col>
          <Col span={6}>
            <Statistic title="已上传" value={coverage.uploaded} />
          </Col>
          <Col span={6}>
            <Statistic title="待上传" value={coverage.open} />
          </Col>
          <Col span={6}>
            <Statistic title="已作废 / 过期" value={`${coverage.revoked} / ${coverage.expired}`} />
          </Col>
        </Row>
        <Typography.Text type="secondary">持有可用或已用令牌的计划人员</Typography.Text>
        <Progress percent={percent(coverage.covered, coverage.planned)} />
        <Typography.Text type="secondary">已完成上传</Typography.Text>
        <Progress percent={percent(coverage.uploaded, coverage.planned)} strokeColor="#52c41a" />
      </Card>
      <Space wrap>
        <DatePicker
          showTime
          placeholder="令牌过期时间（默认 24 小时）"
          style={{ width: 260 }}
          value={expiry}
          onChange={setExpiry}
          disabledDate={(d) => d.isBefore(new Date(), 'day')}
        />
        <Button type="primary" loading={issue.isPending} onClick={() => issue.mutate()} disabled={batch.status !== 'active'}>
          签发发布令牌
        </Button>
        <Select value={scope} onChange={setScope} options={EXPORT_SCOPES} style={{ width: 120 }} aria-label="导出范围" />
        <Button icon={<DownloadOutlined />} loading={exporting.isPending} onClick={() => exporting.mutate()}>
          导出进度
        </Button>
      </Space>
      <Table<ReleaseToken>
        rowKey="id"
        size="small"
        loading={tokens.isPending}
        dataSource={tokens.data ?? []}
        locale={{ emptyText: tokens.isError ? errorText(tokens.error) : '尚未签发发布令牌' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 个令牌` }}
        scroll={{ x: 900 }}
        columns={[
          { title: '工号', dataIndex: 'employeeNo', width: 80 },
          { title: '姓名', dataIndex: 'personName', width: 100 },
          { title: '部门', dataIndex: 'departmentName', render: (v) => v ?? '—' },
          { title: '状态', dataIndex: 'status', width: 90, render: (v) => <CodeTag table={tokenStatus} code={v} /> },
          { title: '过期时间', dataIndex: 'expiresAt', width: 180 },
          { title: '下载次数', dataIndex: 'downloadCount', width: 80 },
          {
            title: '发布链接',
            dataIndex: 'publicUrl',
            width: 140,
            render: (url: string) => (
              <Typography.Text copyable={{ text: url, tooltips: ['复制链接', '已复制'] }}>链接</Typography.Text>
            ),
          },
          {
            title: '操作',
            key: 'actions',
            width: 80,
            render: (_, token) =>
              token.status === 'active' || token.status === 'claimed' || token.status === 'expired' ? (
                <Popconfirm
                  title={`确定作废“${token.personName ?? token.id}”的发布令牌？`}
                  description="作废后该链接不能再下载或上传。"
                  okText="作废"
                  okButtonProps={{ danger: true }}
                  onConfirm={() => revoke.mutate(token)}
                >
                  <Button type="link" size="small" danger>
                    作废
                  </Button>
                </Popconfirm>
              ) : null,
          },
        ]}
      />
    </Space>
  );
}

export function BatchesPage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [creating, setCreating] = useState(false);
  const [formCompany, setFormCompany] = useState<number | undefined>();
  const [openId, setOpenId] = useState<number | null>(null);
  const batches = useQuery({ queryKey: ['batches', 'list'], queryFn: listBatches });
  const companies = useQuery({ queryKey: orgKeys.companies, queryFn: listCompanies, enabled: creating });
  const departments = useQuery({ queryKey: orgKeys.departments, queryFn: listDepartments, enabled: creating });
  const formDepartments = departmentOptions(departments.data ?? [], formCompany);
  const opened = batches.data?.find((b) => b.id === openId) ?? null;

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Typography.Title level={3} style={{ margin: 0 }}>
          采集批次
        </Typography.Title>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setCreating(true)}>
          新建批次
        </Button>
      </Space>
      <Card size="small">
        <Table<Batch>
          rowKey="id"
          size="middle"
          loading={batches.isPending}
          dataSource={batches.data ?? []}
          locale={{ emptyText: batches.isError ? errorText(batches.error) : '暂无采集批次' }}
          pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 个批次` }}
          columns={[
            { title: '批次编码', dataIndex: 'batchCode', width: 200 },
            { title: '批次名称', dataIndex: 'batchName' },
            { title: '公司', dataIndex: 'organizationName' },
            { title: '计划人数', dataIndex: 'plannedCount', width: 90 },
            { title: '令牌数', dataIndex: 'tokenCount', width: 90 },
            {
              title: '状态',
              dataIndex: 'status',
              width: 90,
              render: (v) => (v === 'active' ? <Tag color="green">进行中</Tag> : <Tag>已停用</Tag>),
            },
            { title: '创建时间', dataIndex: 'createdAt', width: 180 },
            {
              title: '操作',
              key: 'actions',
              width: 90,
              render: (_, batch) => (
                <Button type="link" size="small" onClick={() => setOpenId(batch.id)}>
                  令牌与进度
                </Button>
              ),
            },
          ]}
        />
      </Card>
      <Drawer title={opened ? `批次：${opened.batchName}` : ''} width={980} open={!!opened} onClose={() => setOpenId(null)}>
        {opened && <BatchDetail batch={opened} />}
      </Drawer>
      <FormModal<BatchForm>
        title="新建批次"
        open={creating}
        okText="创建"
        onCancel={() => setCreating(false)}
        onSubmit={async (values) => {
          const created = await createBatch({
            organizationId: values.organizationId,
            batchName: values.batchName.trim(),
            note: values.note?.trim() || undefined,
            selectedDepartmentIds: values.selectedDepartmentIds ?? [],
          });
          message.success(`批次已创建，纳入 ${created.plannedCount} 人`);
          setCreating(false);
          queryClient.invalidateQueries({ queryKey: ['batches'] });
        }}
      >
        {(form) => (
          <>
            <Form.Item name="organizationId" label="公司" rules={[{ required: true, message: '请选择公司' }]}>
              <Select
                options={(companies.data ?? []).map((c) => ({ value: c.id, label: c.name }))}
                onChange={(v: number) => {
                  setFormCompany(v);
                  form.setFieldsValue({ selectedDepartmentIds: [] });
                }}
              />
            </Form.Item>
            <Form.Item name="batchName" label="批次名称" rules={[{ required: true, whitespace: true, message: '请输入批次名称' }]}>
              <Input maxLength={80} />
            </Form.Item>
            <Form.Item name="selectedDepartmentIds" label="部门范围" extra="不选时纳入公司全部在职员工；选择后只纳入所属部门为这些部门的员工">
              <TreeSelect multiple treeData={formDepartments} treeDefaultExpandAll disabled={!formCompany} />
            </Form.Item>
            <Form.Item name="note" label="备注">
              <Input.TextArea rows={2} maxLength={200} />
            </Form.Item>
          </>
        )}
      </FormModal>
    </div>
  );
}
