import {
  Alert,
  App,
  Button,
  Card,
  Col,
  Form,
  Input,
  InputNumber,
  Popconfirm,
  Row,
  Select,
  Space,
  Table,
  Tag,
  Typography,
  Upload,
  type UploadFile,
} from 'antd';
import { SyncOutlined, UploadOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import {
  activateRuntimePackage,
  getRuntimeOverview,
  rollbackRuntimePackage,
  syncRuntime,
  uploadRuntimePackage,
  type RuntimePackage,
  type SyncLog,
} from '../../api/console';
import { FormModal } from '../../components/FormModal';
import { errorText } from '../../lib/errors';
import { formatBytes, readAsDataUrl } from '../../lib/operations';

interface UploadForm {
  version: string;
  files: UploadFile[];
  rolloutChannel: string;
  rolloutPhase?: string;
  minimumCollectorVersion?: string;
  minimumSchemaVersion?: number | null;
  note?: string;
}

export function RuntimePackagesPage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [uploading, setUploading] = useState(false);
  const overview = useQuery({ queryKey: ['runtime'], queryFn: getRuntimeOverview });
  const refresh = () => {
    queryClient.invalidateQueries({ queryKey: ['runtime'] });
    queryClient.invalidateQueries({ queryKey: ['publication'] });
  };
  const activate = useMutation({
    mutationFn: (p: RuntimePackage) => activateRuntimePackage(p.id),
    onSuccess: (p) => {
      message.success(`已激活 ${p.version}`);
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const rollback = useMutation({
    mutationFn: (id: number) => rollbackRuntimePackage(id),
    onSuccess: (p) => {
      message.success(`已回滚到 ${p.version}`);
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const sync = useMutation({
    mutationFn: syncRuntime,
    onSuccess: (r) => {
      message.success(`同步完成：新增记录 ${r.created}，跳过 ${r.skipped}`);
      refresh();
    },
    onError: (e) => message.error(errorText(e)),
  });
  const packages = overview.data?.localPackages ?? [];
  const versionOf = (id: number | null) => packages.find((p) => p.id === id)?.version;

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Typography.Title level={3} style={{ margin: 0 }}>
          运行时包
        </Typography.Title>
        <Space>
          <Button icon={<SyncOutlined />} loading={sync.isPending} onClick={() => sync.mutate()}>
            与内置目录比对
          </Button>
          <Button type="primary" icon={<UploadOutlined />} onClick={() => setUploading(true)}>
            上传运行时包
          </Button>
        </Space>
      </Space>
      {overview.isError && <Alert type="error" showIcon message={errorText(overview.error)} style={{ marginBottom: 16 }} />}
      <Card size="small" title="本地运行时包" style={{ marginBottom: 16 }}>
        <Table<RuntimePackage>
          rowKey="id"
          size="middle"
          loading={overview.isPending}
          dataSource={packages}
          locale={{ emptyText: '尚未上传运行时包' }}
          pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 个` }}
          scroll={{ x: 1000 }}
          columns={[
            { title: '版本', dataIndex: 'version', width: 120 },
            {
              title: '状态',
              dataIndex: 'isActive',
              width: 80,
              render: (active: boolean) => (active ? <Tag color="green">使用中</Tag> : <Tag>未启用</Tag>),
            },
            { title: '文件', dataIndex: 'originalFileName' },
            { title: '大小', dataIndex: 'sizeBytes', width: 100, render: formatBytes },
            {
              title: 'SHA-256',
              dataIndex: 'sha256',
              width: 140,
              render: (v: string) => (
                <Typography.Text copyable={{ text: v }} code>
                  {v.slice(0, 12)}
                </Typography.Text>
              ),
            },
            { title: '通道', key: 'channel', width: 130, render: (_, p) => `${p.rolloutChannel} / ${p.rolloutPhase}` },
            { title: '激活时间', dataIndex: 'activatedAt', width: 180, render: (v) => v ?? '—' },
            {
              title: '操作',
              key: 'actions',
              width: 170,
              fixed: 'right',
              render: (_, p) =>
                p.isActive ? (
                  p.rollbackPackageId !== null && p.rollbackPackageId !== p.id && versionOf(p.rollbackPackageId) ? (
                    <Popconfirm
                      title={`确定回滚到 ${versionOf(p.rollbackPackageId)}？`}
                      description="采集器将改用该版本的运行时。"
                      okText="回滚"
                      okButtonProps={{ danger: true }}
                      onConfirm={() => rollback.mutate(p.rollbackPackageId!)}
                    >
                      <Button type="link" size="small" danger>
                        回滚到 {versionOf(p.rollbackPackageId)}
                      </Button>
                    </Popconfirm>
                  ) : null
                ) : (
                  <Popconfirm
                    title={`确定激活 ${p.version}？`}
                    description="当前使用中的运行时包将停用，采集器改用该版本。"
                    okText="激活"
                    onConfirm={() => activate.mutate(p)}
                  >
                    <Button type="link" size="small">
                      激活
                    </Button>
                  </Popconfirm>
                ),
            },
          ]}
        />
      </Card>
      <Row gutter={16}>
        <Col xs={24} xl={12}>
          <Card size="small" title="内置目录">
            <Table
              rowKey="remoteId"
              size="small"
              pagination={false}
              dataSource={overview.data?.remoteCatalog ?? []}
              columns={[
                { title: '版本', dataIndex: 'version' },
                { title: '通道', dataIndex: 'channel' },
                {
                  title: '本地',
                  dataIndex: 'status',
                  render: (v) => (v === 'latest' ? <Tag color="green">已有</Tag> : <Tag>未上传</Tag>),
                },
                { title: '说明', dataIndex: 'description' },
              ]}
            />
          </Card>
        </Col>
        <Col xs={24} xl={12}>
          <Card size="small" title="同步记录（最近 30 条）">
            <Table<SyncLog>
              rowKey="id"
              size="small"
              pagination={{ pageSize: 10 }}
              dataSource={overview.data?.syncLogs ?? []}
              columns={[
                { title: '时间', dataIndex: 'createdAt', width: 170 },
                { title: '版本', dataIndex: 'remoteVersion' },
                { title: '动作', dataIndex: 'action' },
                { title: '结果', dataIndex: 'status' },
                { title: '说明', dataIndex: 'message' },
              ]}
            />
          </Card>
        </Col>
      </Row>
      <FormModal<UploadForm>
        title="上传运行时包"
        open={uploading}
        okText="上传"
        onCancel={() => setUploading(false)}
        initialValues={{ rolloutChannel: 'stable', rolloutPhase: 'general', files: [] }}
        onSubmit={async (values) => {
          const file = values.files[0]?.originFileObj;
          if (!file) throw new Error('请选择 ZIP 文件');
          const created = await uploadRuntimePackage({
            version: values.version.trim(),
            fileName: file.name,
            contentBase64: await readAsDataUrl(file),
            rolloutChannel: values.rolloutChannel,
            rolloutPhase: values.rolloutPhase?.trim() || undefined,
            minimumCollectorVersion: values.minimumCollectorVersion?.trim() || undefined,
            minimumSchemaVersion: values.minimumSchemaVersion ?? undefined,
            note: values.note?.trim() || undefined,
          });
          message.success(`运行时包 ${created.version} 已上传，尚未启用`);
          setUploading(false);
          refresh();
        }}
      >
        <Form.Item name="version" label="版本" rules={[{ required: true, whitespace: true, message: '请输入版本' }]}>
          <Input maxLength={40} placeholder="例如 1.2.0" />
        </Form.Item>
        <Form.Item
          name="files"
          label="ZIP 文件"
          valuePropName="fileList"
          getValueFromEvent={(e: { fileList: UploadFile[] }) => e.fileList.slice(-1)}
          rules={[{ required: true, type: 'array', min: 1, message: '请选择 ZIP 文件' }]}
        >
          <Upload accept=".zip,application/zip" maxCount={1} beforeUpload={() => false}>
            <Button icon={<UploadOutlined />}>选择文件</Button>
          </Upload>
        </Form.Item>
        <Form.Item name="rolloutChannel" label="发布通道">
          <Select
            options={['stable', 'beta', 'rc'].map((v) => ({ value: v, label: v }))}
          />
        </Form.Item>
        <Form.Item name="rolloutPhase" label="发布阶段">
          <Input maxLength={40} />
        </Form.Item>
        <Form.Item name="minimumCollectorVersion" label="最低采集器版本">
          <Input maxLength={40} />
        </Form.Item>
        <Form.Item name="minimumSchemaVersion" label="最低数据库结构版本">
          <InputNumber min={1} precision={0} style={{ width: '100%' }} />
        </Form.Item>
        <Form.Item name="note" label="备注">
          <Input.TextArea rows={2} maxLength={200} />
        </Form.Item>
      </FormModal>
    </div>
  );
}
