import { Alert, Badge, Card, Col, Descriptions, Empty, Row, Skeleton, Statistic, Table, Tag, Typography } from 'antd';
import { Column, Pie } from '@ant-design/plots';
import { useQuery } from '@tanstack/react-query';
import { api } from '../api';
import type { Health } from '../api/types';
import { assetStatusSlices, uploadsPerDay, type CollectorLog } from '../lib/dashboard';
import { errorText } from '../lib/errors';

interface Batch {
  id: number;
  organizationName: string;
  batchName: string;
  batchCode: string;
  status: string;
  plannedCount: number;
  tokenCount: number;
  createdAt: string;
}

function Counter({ title, value }: { title: string; value: number | undefined }) {
  return (
    <Card size="small">
      <Statistic title={title} value={value ?? 0} />
    </Card>
  );
}

export function DashboardPage() {
  const health = useQuery({ queryKey: ['health'], queryFn: () => api.get<Health>('/api/health'), refetchInterval: 30_000 });
  const logs = useQuery({ queryKey: ['collector-logs'], queryFn: () => api.get<CollectorLog[]>('/api/collector/logs') });
  const batches = useQuery({ queryKey: ['batches'], queryFn: () => api.get<Batch[]>('/api/collection/batches') });

  if (health.isPending) return <Skeleton active />;
  if (health.isError) return <Alert type="error" showIcon message={errorText(health.error)} />;
  const h = health.data;
  const slices = assetStatusSlices(h.assetCount, h.activeAssetCount, h.exceptionAssetCount);
  const days = uploadsPerDay(logs.data ?? [], new Date());
  const activeBatches = (batches.data ?? []).filter((b) => b.status === 'active');

  return (
    <div>
      <Typography.Title level={3}>总览</Typography.Title>
      <Card style={{ marginBottom: 16 }}>
        <Descriptions column={{ xs: 1, md: 3 }} size="small">
          <Descriptions.Item label="服务状态">
            <Badge status={h.status === 'ok' ? 'success' : 'error'} text={h.status === 'ok' ? '正常' : '降级'} />
          </Descriptions.Item>
          <Descriptions.Item label="版本">{h.version}</Descriptions.Item>
          <Descriptions.Item label="数据库">{h.database ? '已连接' : '未连接'}</Descriptions.Item>
          <Descriptions.Item label="管理地址">{h.adminUrl}</Descriptions.Item>
          <Descriptions.Item label="员工领取地址">{h.releasePathHint}</Descriptions.Item>
          <Descriptions.Item label="采集器">{h.collectorPublication ? '已发布' : <Tag color="orange">未发布</Tag>}</Descriptions.Item>
        </Descriptions>
      </Card>
      <Row gutter={[16, 16]} style={{ marginBottom: 16 }}>
        {[
          ['公司', h.companyCount],
          ['部门', h.departmentCount],
          ['员工', h.personCount],
          ['资产', h.assetCount],
          ['异常资产', h.exceptionAssetCount],
          ['采集快照', h.collectionSnapshotCount],
          ['进行中的批次', h.activeCollectionBatchCount],
          ['采集错误', h.collectorErrorCount],
        ].map(([title, value]) => (
          <Col key={title as string} xs={12} md={6} xl={3}>
            <Counter title={title as string} value={value as number} />
          </Col>
        ))}
      </Row>
      <Row gutter={[16, 16]}>
        <Col xs={24} lg={10}>
          <Card title="资产状态" size="small">
            {slices.length === 0 ? (
              <Empty description="暂无资产" />
            ) : (
              <Pie
                data={slices}
                angleField="value"
                colorField="label"
                height={260}
                innerRadius={0.55}
                animate={false}
                label={{ text: 'value', style: { fontWeight: 'bold' } }}
                legend={{ color: { position: 'bottom', layout: { justifyContent: 'center' } } }}
              />
            )}
          </Card>
        </Col>
        <Col xs={24} lg={14}>
          <Card title="近 30 天上传量" size="small" extra={<Typography.Text type="secondary">按最近 300 条采集日志统计</Typography.Text>}>
            {logs.isError ? (
              <Alert type="error" showIcon message={errorText(logs.error)} />
            ) : (
              <>
                <Column
                  data={days.map((d) => ({ 日期: d.day.slice(5), 上传: d.count }))}
                  xField="日期"
                  yField="上传"
                  height={240}
                  animate={false}
                />
                <Typography.Text type="secondary">
                  {logs.isPending ? '加载中…' : `近 30 天共 ${days.reduce((sum, d) => sum + d.count, 0)} 次成功上传`}
                </Typography.Text>
              </>
            )}
          </Card>
        </Col>
        <Col xs={24}>
          <Card title="进行中的采集批次" size="small">
            <Table<Batch>
              rowKey="id"
              size="small"
              pagination={false}
              loading={batches.isPending}
              dataSource={activeBatches}
              locale={{ emptyText: '暂无进行中的批次' }}
              columns={[
                { title: '批次', dataIndex: 'batchName' },
                { title: '编码', dataIndex: 'batchCode' },
                { title: '公司', dataIndex: 'organizationName' },
                { title: '计划人数', dataIndex: 'plannedCount' },
                { title: '有效发布令牌', dataIndex: 'tokenCount' },
                { title: '创建时间', dataIndex: 'createdAt' },
              ]}
            />
          </Card>
        </Col>
      </Row>
    </div>
  );
}
