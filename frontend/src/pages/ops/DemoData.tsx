import { Alert, App, Button, Card, Col, Form, Input, Popconfirm, Row, Space, Table, Tag, Typography } from 'antd';
import { ClearOutlined, DeleteOutlined, ExperimentOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useSession } from '../../auth/session';
import { FormModal } from '../../components/FormModal';
import {
  clearAllBusinessData,
  clearDemoData,
  getDemoData,
  loadDemoData,
  type DemoStatus,
  type EntityCounts,
} from '../../api/ops';
import { errorText } from '../../lib/errors';

const demoKey = ['demo-data'];

const rows: [keyof EntityCounts, string][] = [
  ['companies', '公司'],
  ['departments', '部门'],
  ['people', '员工'],
  ['assets', '资产'],
];

interface Credentials {
  username: string;
  password: string;
}

function ClearAllDialog({ open, onClose, onDone }: { open: boolean; onClose: () => void; onDone: (s: DemoStatus) => void }) {
  const session = useSession();
  return (
    <FormModal<Credentials>
      title="清空所有业务数据"
      open={open}
      okText="确认清空"
      danger
      onCancel={onClose}
      onSubmit={async (values) => onDone(await clearAllBusinessData(values))}
    >
      <Alert
        type="error"
        showIcon
        style={{ marginBottom: 16 }}
        message="此操作会删除全部组织、部门、员工、资产、采集记录与日志，且无法撤销。"
        description="系统设置、运行时包和主数据会保留。执行前建议先在“运维状态”页创建数据库备份。请输入管理员用户名和密码确认。"
      />
      <Form.Item name="username" label="管理员用户名" extra={session ? `当前登录：${session.username}` : undefined}>
        <Input autoComplete="off" />
      </Form.Item>
      <Form.Item name="password" label="管理员密码">
        <Input.Password autoComplete="off" />
      </Form.Item>
    </FormModal>
  );
}

export function DemoDataPage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const status = useQuery({ queryKey: demoKey, queryFn: getDemoData });
  const [clearingAll, setClearingAll] = useState(false);

  // Loading or removing data changes every list and counter of the console.
  const refresh = (next: DemoStatus) => {
    queryClient.setQueryData(demoKey, next);
    void queryClient.invalidateQueries();
  };
  const load = useMutation({
    mutationFn: loadDemoData,
    onSuccess: (next) => {
      refresh(next);
      message.success('演示数据已加载');
    },
  });
  const clear = useMutation({
    mutationFn: clearDemoData,
    onSuccess: (next) => {
      refresh(next);
      message.success('演示数据已清理');
    },
  });
  const failed = load.error ?? clear.error;
  const d = status.data;

  return (
    <div>
      <Typography.Title level={3}>演示数据</Typography.Title>
      {status.isError && <Alert type="error" showIcon message={errorText(status.error)} style={{ marginBottom: 16 }} />}
      <Row gutter={[16, 16]}>
        <Col xs={24} xl={14}>
          <Card
            size="small"
            title="演示数据集"
            loading={status.isPending}
            extra={d && (d.hasDemoData ? <Tag color="blue">已加载</Tag> : <Tag>未加载</Tag>)}
          >
            <Typography.Paragraph type="secondary">
              演示数据集包含 4 个公司、10 个部门、24 名员工及其电脑的资产和采集记录，便于熟悉控制台。清理时只删除演示数据集，其他业务数据保留。
            </Typography.Paragraph>
            <Table<(typeof rows)[number]>
              rowKey={([key]) => key}
              size="small"
              pagination={false}
              dataSource={rows}
              columns={[
                { title: '类别', render: (_, [, text]) => text },
                { title: '演示数据', render: (_, [key]) => d?.demoCounts[key] ?? 0 },
                { title: '全部业务数据', render: (_, [key]) => d?.businessCounts[key] ?? 0 },
              ]}
            />
            {failed && (
              <Alert
                type="error"
                showIcon
                role="alert"
                message={errorText(failed)}
                closable
                onClose={() => {
                  load.reset();
                  clear.reset();
                }}
                style={{ marginTop: 12 }}
              />
            )}
            <Space style={{ marginTop: 12 }}>
              <Button
                type="primary"
                icon={<ExperimentOutlined />}
                loading={load.isPending}
                onClick={() => {
                  clear.reset();
                  load.mutate();
                }}
              >
                加载演示数据
              </Button>
              <Popconfirm
                title="确定清理演示数据？"
                description="只删除演示数据集及其采集记录，其他业务数据保留。"
                okText="清理"
                okButtonProps={{ danger: true }}
                onConfirm={() => {
                  load.reset();
                  clear.mutate();
                }}
              >
                <Button danger icon={<ClearOutlined />} loading={clear.isPending}>
                  清理演示数据
                </Button>
              </Popconfirm>
            </Space>
          </Card>
        </Col>
        <Col xs={24} xl={10}>
          <Card size="small" title="清空所有业务数据">
            <Typography.Paragraph type="secondary">
              删除全部组织、员工、资产、采集记录与日志（包括非演示数据），用于试用结束后从头开始。系统设置、运行时包和主数据保留。
            </Typography.Paragraph>
            <Button danger type="primary" icon={<DeleteOutlined />} onClick={() => setClearingAll(true)}>
              清空所有业务数据
            </Button>
          </Card>
        </Col>
      </Row>
      <ClearAllDialog
        open={clearingAll}
        onClose={() => setClearingAll(false)}
        onDone={(next) => {
          setClearingAll(false);
          refresh(next);
          message.success('所有业务数据已清空');
        }}
      />
    </div>
  );
}
