import { Alert, Button, Card, Descriptions, Result, Skeleton, Space, Steps, Tag, Typography } from 'antd';
import { DownloadOutlined } from '@ant-design/icons';
import { useMutation, useQuery } from '@tanstack/react-query';
import { useSearchParams } from 'react-router-dom';
import { publicApi } from '../../api';
import type { ReleaseCandidate, ReleaseTokenView } from '../../api/types';
import { NameSearch } from '../../components/NameSearch';
import { PublicShell } from '../../components/PublicShell';
import { errorText } from '../../lib/errors';

const statusLabels: Record<string, [string, string]> = {
  active: ['可用', 'green'],
  claimed: ['已领取', 'blue'],
  consumed: ['已完成采集', 'default'],
  superseded: ['已被新令牌替换', 'default'],
  expired: ['已过期', 'default'],
};

function TokenView({ token }: { token: string }) {
  const view = useQuery({
    queryKey: ['release-token', token],
    queryFn: () => publicApi.get<ReleaseTokenView>(`/api/public/release/${encodeURIComponent(token)}`),
  });
  if (view.isPending) return <Skeleton active />;
  if (view.isError)
    return (
      <Result
        status="warning"
        title={errorText(view.error)}
        subTitle="请返回重新按姓名领取专属采集包。"
        extra={<Button href="/release">重新领取</Button>}
      />
    );
  const t = view.data;
  const [label, color] = statusLabels[t.status] ?? [t.status, 'default'];
  const usable = t.status === 'active';
  return (
    <Card>
      <Descriptions column={1} size="small" style={{ marginBottom: 16 }}>
        <Descriptions.Item label="员工">
          {t.personName}
          {t.employeeNo ? `（${t.employeeNo}）` : ''}
        </Descriptions.Item>
        <Descriptions.Item label="公司">{t.organizationName ?? '—'}</Descriptions.Item>
        <Descriptions.Item label="部门">{t.departmentName ?? '—'}</Descriptions.Item>
        <Descriptions.Item label="状态">
          <Tag color={color}>{label}</Tag>
        </Descriptions.Item>
        <Descriptions.Item label="有效期至">{t.expiresAt ?? '—'}</Descriptions.Item>
      </Descriptions>
      <Alert type={t.downloadReady ? 'info' : 'warning'} showIcon message={t.message} style={{ marginBottom: 16 }} />
      <Space direction="vertical" style={{ width: '100%' }}>
        <Button
          type="primary"
          size="large"
          block
          icon={<DownloadOutlined />}
          href={t.downloadReady && usable ? t.packageDownloadUrl : undefined}
          disabled={!t.downloadReady || !usable}
        >
          下载专属采集包
        </Button>
        <Typography.Paragraph type="secondary" style={{ marginBottom: 0 }}>
          本页地址：
          <Typography.Text copyable={{ text: t.publicUrl }} style={{ wordBreak: 'break-all' }}>
            {t.publicUrl}
          </Typography.Text>
        </Typography.Paragraph>
        {t.runtimeVersion && <Typography.Text type="secondary">采集内核版本：{t.runtimeVersion}</Typography.Text>}
      </Space>
    </Card>
  );
}

export function ReleasePage() {
  const [search, setSearch] = useSearchParams();
  const token = search.get('token');
  const issue = useMutation({
    mutationFn: (candidate: ReleaseCandidate) =>
      publicApi.post<ReleaseTokenView>('/api/public/release/self-service-token', { selectionToken: candidate.selectionToken }),
    onSuccess: (view) => setSearch({ token: view.token }),
  });
  return (
    <PublicShell title="领取专属采集包">
      <Steps
        size="small"
        current={token ? 2 : 0}
        style={{ marginBottom: 16 }}
        items={[{ title: '查找姓名' }, { title: '确认身份' }, { title: '下载采集包' }]}
        responsive={false}
      />
      {token ? (
        <TokenView token={token} />
      ) : (
        <>
          <NameSearch
            path="/api/public/release/search-person"
            hint="请输入您的完整姓名，从匹配结果中选择自己后领取专属采集包。"
            chooseText="是我，领取"
            choosing={issue.isPending}
            onChoose={(candidate) => issue.mutate(candidate)}
          />
          {issue.isError && <Alert style={{ marginTop: 16 }} type="error" showIcon message={errorText(issue.error)} />}
        </>
      )}
    </PublicShell>
  );
}
