import { Card, Empty, Space, Table, Tag, Timeline, Typography } from 'antd';
import type { ConfigurationChange } from '../api/types';
import { countByKind, groupDiffItems, type DiffRow } from '../lib/diff';

function Value({ text, kind }: { text: string | null; kind: 'before' | 'after' }) {
  if (text === null) return <Typography.Text type="secondary">—</Typography.Text>;
  return kind === 'before' ? (
    <Typography.Text delete type="danger">
      {text}
    </Typography.Text>
  ) : (
    <Typography.Text type="success">{text}</Typography.Text>
  );
}

function ChangeItems({ change }: { change: ConfigurationChange }) {
  const rows = groupDiffItems(change.items).flatMap((group) => group.rows);
  const counts = countByKind(change.items);
  return (
    <>
      <Space style={{ marginBottom: 8 }} wrap>
        {counts.added > 0 && <Tag color="green">新增 {counts.added}</Tag>}
        {counts.removed > 0 && <Tag color="red">删除 {counts.removed}</Tag>}
        {counts.modified > 0 && <Tag color="orange">修改 {counts.modified}</Tag>}
      </Space>
      <Table<DiffRow>
        rowKey="key"
        size="small"
        pagination={rows.length > 20 ? { pageSize: 20 } : false}
        dataSource={rows}
        scroll={{ x: 640 }}
        columns={[
          { title: '变化', dataIndex: 'label', width: 70, render: (label, row) => <Tag color={row.color}>{label}</Tag> },
          { title: '分组', dataIndex: 'group', width: 110 },
          { title: '字段', dataIndex: 'field', width: 160 },
          { title: '原值', dataIndex: 'before', render: (v) => <Value text={v} kind="before" /> },
          { title: '新值', dataIndex: 'after', render: (v) => <Value text={v} kind="after" /> },
        ]}
      />
    </>
  );
}

export function ChangeHistory({ changes }: { changes: ConfigurationChange[] }) {
  if (changes.length === 0) return <Empty description="暂无配置变化记录" />;
  return (
    <Timeline
      items={changes.map((change) => ({
        key: change.id,
        color: change.changeCount > 0 ? 'orange' : 'gray',
        children: (
          <Card
            size="small"
            title={
              <Space wrap>
                <span>{change.collectedAt ?? '时间未知'}</span>
                <Typography.Text type="secondary">{change.summary}</Typography.Text>
              </Space>
            }
            extra={change.previousCollectedAt ? <Typography.Text type="secondary">对比 {change.previousCollectedAt}</Typography.Text> : null}
          >
            {change.items.length > 0 ? <ChangeItems change={change} /> : <Typography.Text type="secondary">{change.summary}</Typography.Text>}
          </Card>
        ),
      }))}
    />
  );
}
