import { Button, Card, Space, Table, Typography } from 'antd';
import { useQuery, keepPreviousData } from '@tanstack/react-query';
import { useSearchParams } from 'react-router-dom';
import { listAudit, type AuditEntry } from '../../api/console';
import { errorText } from '../../lib/errors';
import { readListParams, toLimitOffset, writeListParams } from '../../lib/paging';

// The audit trail pages on the server, newest first; its reply has no total, so the pager moves page by page.
export function AuditLogsPage() {
  const [search, setSearch] = useSearchParams();
  const params = readListParams(search);
  const { limit, offset } = toLimitOffset(params.page, params.pageSize);
  const logs = useQuery({
    queryKey: ['audit', limit, offset],
    queryFn: () => listAudit(limit, offset),
    placeholderData: keepPreviousData,
  });
  const go = (page: number) => setSearch(writeListParams({ ...params, page }));
  return (
    <div>
      <Typography.Title level={3}>审计日志</Typography.Title>
      <Card size="small">
        <Table<AuditEntry>
          rowKey="id"
          size="middle"
          loading={logs.isFetching}
          dataSource={logs.data?.items ?? []}
          locale={{ emptyText: logs.isError ? errorText(logs.error) : '暂无审计记录' }}
          pagination={false}
          scroll={{ x: 1000 }}
          expandable={{
            expandedRowRender: (row) => <pre style={{ margin: 0, whiteSpace: 'pre-wrap' }}>{row.detail}</pre>,
            rowExpandable: (row) => !!row.detail,
          }}
          columns={[
            { title: '时间', dataIndex: 'createdAt', width: 180 },
            { title: '领域', dataIndex: 'domain', width: 120 },
            { title: '操作', dataIndex: 'action', width: 180 },
            { title: '对象', key: 'entity', render: (_, r) => r.entityName ?? (r.entityId ? `${r.entityType} #${r.entityId}` : '—') },
            { title: '影响条数', dataIndex: 'affectedCount', width: 90 },
            { title: '操作人', dataIndex: 'operatorName', width: 120, render: (v) => v ?? '—' },
            { title: '来源', dataIndex: 'source', width: 100 },
          ]}
        />
        <Space style={{ marginTop: 12, width: '100%', justifyContent: 'flex-end' }}>
          <Typography.Text type="secondary">第 {params.page} 页</Typography.Text>
          <Button disabled={params.page <= 1} onClick={() => go(params.page - 1)}>
            上一页
          </Button>
          <Button disabled={!logs.data?.more} onClick={() => go(params.page + 1)}>
            下一页
          </Button>
        </Space>
      </Card>
    </div>
  );
}
