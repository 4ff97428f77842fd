import { Alert, App, Button, Card, Col, List, Popconfirm, Row, Space, Table, Tag, Typography } from 'antd';
import { DownloadOutlined, ToolOutlined } from '@ant-design/icons';
import { useMutation, useQuery } from '@tanstack/react-query';
import { ApiError } from '../../api/client';
import { downloadAssets, listRepairTasks, runRepairs, type RepairResult } from '../../api/console';
import { errorText } from '../../lib/errors';
import { saveBlob } from '../../lib/operations';

// The results of a repair run: all of them on success, and also with the 500 that reports a failed step.
function repairResults(error: unknown): RepairResult[] | null {
  return error instanceof ApiError && Array.isArray(error.data) ? (error.data as RepairResult[]) : null;
}

export function MaintenancePage() {
  const { message } = App.useApp();
  const tasks = useQuery({ queryKey: ['repair-tasks'], queryFn: listRepairTasks });
  const exporting = useMutation({
    mutationFn: downloadAssets,
    onSuccess: ({ blob, fileName }) => {
      saveBlob(blob, fileName);
      message.success('资产台账已导出');
    },
    onError: (e) => message.error(errorText(e)),
  });
  const repair = useMutation({
    mutationFn: runRepairs,
    onSuccess: () => message.success('数据修复完成'),
  });
  const results = repair.data ?? repairResults(repair.error);
  const description = (task: string) => tasks.data?.find((t) => t.task === task)?.description ?? task;

  return (
    <div>
      <Typography.Title level={3}>导出与修复</Typography.Title>
      <Row gutter={16}>
        <Col xs={24} xl={10}>
          <Card size="small" title="数据导出">
            <Typography.Paragraph type="secondary">
              导出全部资产台账（CSV，UTF-8，可用表格软件打开）。采集批次的进度在“采集批次”页按批次导出。
            </Typography.Paragraph>
            <Button type="primary" icon={<DownloadOutlined />} loading={exporting.isPending} onClick={() => exporting.mutate()}>
              导出资产台账
            </Button>
          </Card>
        </Col>
        <Col xs={24} xl={14}>
          <Card
            size="small"
            title="数据修复工具"
            extra={
              <Popconfirm
                title="确定执行全部数据修复？"
                description="将依据已保存的数据重建字段字典、配置历史、快照分层和组织日志。"
                okText="执行"
                okButtonProps={{ danger: true }}
                onConfirm={() => repair.mutate()}
              >
                <Button danger icon={<ToolOutlined />} loading={repair.isPending}>
                  执行修复
                </Button>
              </Popconfirm>
            }
          >
            {tasks.isError && <Alert type="error" showIcon message={errorText(tasks.error)} />}
            <List
              size="small"
              loading={tasks.isPending}
              dataSource={tasks.data ?? []}
              renderItem={(t) => <List.Item>{t.description}</List.Item>}
            />
            {repair.isError && <Alert type="error" showIcon message={errorText(repair.error)} style={{ marginTop: 12 }} role="alert" />}
            {results && (
              <Space direction="vertical" style={{ width: '100%', marginTop: 12 }}>
                <Table<RepairResult>
                  rowKey="task"
                  size="small"
                  pagination={false}
                  dataSource={results}
                  columns={[
                    { title: '修复项', dataIndex: 'task', render: description },
                    { title: '结果', dataIndex: 'success', width: 80, render: (ok) => (ok ? <Tag color="green">成功</Tag> : <Tag color="red">失败</Tag>) },
                    { title: '说明', dataIndex: 'detail' },
                  ]}
                />
              </Space>
            )}
          </Card>
        </Col>
      </Row>
    </div>
  );
}
