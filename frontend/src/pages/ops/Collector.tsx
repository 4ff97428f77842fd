import { Alert, App, Badge, Button, Card, Col, Descriptions, Row, Space, Table, Tabs, Tag, Typography } from 'antd';
import { BuildOutlined, ReloadOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { buildPublication, getPublication, getReadiness, listCollectorLogs, type CollectorLog } from '../../api/console';
import { errorText } from '../../lib/errors';
import { formatBytes } from '../../lib/operations';

const check = (ok: boolean) => <Badge status={ok ? 'success' : 'error'} text={ok ? '就绪' : '未就绪'} />;

function Publication() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const publication = useQuery({ queryKey: ['publication'], queryFn: getPublication });
  const readiness = useQuery({ queryKey: ['readiness'], queryFn: getReadiness });
  const build = useMutation({
    mutationFn: buildPublication,
    onSuccess: (data) => {
      message.success('采集包已重建');
      queryClient.setQueryData(['publication'], data);
      queryClient.invalidateQueries({ queryKey: ['readiness'] });
    },
    onError: () => queryClient.invalidateQueries({ queryKey: ['publication'] }),
  });
  const p = publication.data;
  const r = readiness.data;
  return (
    <Row gutter={16}>
      <Col xs={24} xl={14}>
        <Card
          size="small"
          title="采集器发布"
          extra={
            <Button type="primary" icon={<BuildOutlined />} loading={build.isPending} onClick={() => build.mutate()}>
              重建采集包
            </Button>
          }
        >
          {build.isError && <Alert type="error" showIcon message={errorText(build.error)} style={{ marginBottom: 12 }} role="alert" />}
          {publication.isError && <Alert type="error" showIcon message={errorText(publication.error)} />}
          {p && (
            <Descriptions size="small" column={1} bordered>
              <Descriptions.Item label="发布状态">
                {p.published ? <Tag color="green">已发布</Tag> : <Tag color="orange">未发布</Tag>}
              </Descriptions.Item>
              <Descriptions.Item label="文件">{p.fileName ? `${p.fileName}（${formatBytes(p.sizeBytes)}）` : '—'}</Descriptions.Item>
              <Descriptions.Item label="采集器版本">{p.collectorVersion}</Descriptions.Item>
              <Descriptions.Item label="规则版本">{p.rulesVersion}</Descriptions.Item>
              <Descriptions.Item label="运行时">
                {p.kernelResolution.package ? p.kernelResolution.package.version : <Tag color="orange">未激活运行时包</Tag>}
              </Descriptions.Item>
              <Descriptions.Item label="员工发布地址">
                <Typography.Text copyable>{p.publishUrl}</Typography.Text>
              </Descriptions.Item>
              <Descriptions.Item label="组织就绪">
                {p.organizationReadiness.summary}
                {p.organizationReadiness.issues.length > 0 && (
                  <ul style={{ margin: '4px 0 0', paddingLeft: 20 }}>
                    {p.organizationReadiness.issues.map((issue) => (
                      <li key={issue}>{issue}</li>
                    ))}
                  </ul>
                )}
              </Descriptions.Item>
            </Descriptions>
          )}
        </Card>
      </Col>
      <Col xs={24} xl={10}>
        <Card
          size="small"
          title="发布就绪检查"
          extra={<Button icon={<ReloadOutlined />} onClick={() => readiness.refetch()} aria-label="重新检查" />}
        >
          {readiness.isError && <Alert type="error" showIcon message={errorText(readiness.error)} />}
          {r && (
            <>
              {r.status === 'ready' ? (
                <Alert type="success" showIcon message="可以发布" style={{ marginBottom: 12 }} />
              ) : (
                <Alert type="warning" showIcon message={r.blockingMessage} style={{ marginBottom: 12 }} />
              )}
              <Descriptions size="small" column={1} bordered>
                <Descriptions.Item label="对外访问地址">{check(r.publicBaseUrlOk)}</Descriptions.Item>
                <Descriptions.Item label="配置文件">{check(r.configFileOk)}</Descriptions.Item>
                <Descriptions.Item label="数据库">{check(r.sqliteOk)}</Descriptions.Item>
                <Descriptions.Item label="采集器模板">{check(r.collectorTemplateOk)}</Descriptions.Item>
              </Descriptions>
            </>
          )}
        </Card>
      </Col>
    </Row>
  );
}

const logColor: Record<string, string> = { success: 'green', ok: 'green', warn: 'orange', error: 'red', failed: 'red' };

function Logs() {
  const logs = useQuery({ queryKey: ['collector-logs'], queryFn: listCollectorLogs });
  return (
    <Card size="small" title="采集日志（最近 300 条）" extra={<Button icon={<ReloadOutlined />} onClick={() => logs.refetch()}>刷新</Button>}>
      <Table<CollectorLog>
        rowKey="id"
        size="middle"
        loading={logs.isFetching}
        dataSource={logs.data ?? []}
        locale={{ emptyText: logs.isError ? errorText(logs.error) : '暂无采集日志' }}
        pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 条` }}
        expandable={{
          expandedRowRender: (row) => (
            <pre style={{ margin: 0, whiteSpace: 'pre-wrap', maxHeight: 320, overflow: 'auto' }}>
              {JSON.stringify(row.payload, null, 2)}
            </pre>
          ),
          rowExpandable: (row) => row.payload !== null && row.payload !== undefined,
        }}
        columns={[
          { title: '时间', dataIndex: 'createdAt', width: 180 },
          { title: '阶段', dataIndex: 'stage', width: 140 },
          { title: '结果', dataIndex: 'status', width: 90, render: (v) => <Tag color={logColor[v] ?? 'default'}>{v}</Tag> },
          { title: '消息', dataIndex: 'message' },
        ]}
      />
    </Card>
  );
}

export function CollectorPage() {
  return (
    <div>
      <Typography.Title level={3}>采集器发布与日志</Typography.Title>
      <Space direction="vertical" style={{ width: '100%' }}>
        <Tabs
          items={[
            { key: 'publication', label: '发布与就绪', children: <Publication /> },
            { key: 'logs', label: '采集日志', children: <Logs /> },
          ]}
        />
      </Space>
    </div>
  );
}
