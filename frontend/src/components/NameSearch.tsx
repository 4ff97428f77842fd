import { Alert, Button, Card, Input, List, Typography } from 'antd';
import { useMutation } from '@tanstack/react-query';
import { useState } from 'react';
import { publicApi } from '../api';
import type { ReleaseCandidate } from '../api/types';
import { errorText } from '../lib/errors';

// Exact-name search of the public pages: the server answers only people whose name matches as typed.
export function NameSearch({
  path,
  hint,
  chooseText,
  onChoose,
  choosing,
}: {
  path: string;
  hint: string;
  chooseText: string;
  onChoose: (candidate: ReleaseCandidate) => void;
  choosing: boolean;
}) {
  const [searched, setSearched] = useState<string | null>(null);
  const search = useMutation({
    mutationFn: (name: string) => publicApi.post<{ candidates: ReleaseCandidate[] }>(path, { name }),
  });
  return (
    <Card>
      <Typography.Paragraph type="secondary">{hint}</Typography.Paragraph>
      <Input.Search
        size="large"
        placeholder="请输入完整姓名"
        enterButton="查找"
        loading={search.isPending}
        aria-label="姓名"
        onSearch={(value) => {
          const name = value.trim();
          if (!name) return;
          setSearched(name);
          search.mutate(name);
        }}
      />
      {search.isError && <Alert style={{ marginTop: 16 }} type="error" showIcon message={errorText(search.error)} />}
      {search.isSuccess && (
        <List
          style={{ marginTop: 16 }}
          dataSource={search.data.candidates}
          locale={{ emptyText: `没有找到姓名为“${searched}”的在职员工，请确认姓名是否完整准确` }}
          renderItem={(candidate) => (
            <List.Item
              actions={[
                <Button key="choose" type="primary" loading={choosing} onClick={() => onChoose(candidate)}>
                  {chooseText}
                </Button>,
              ]}
            >
              <List.Item.Meta
                title={candidate.name}
                description={[candidate.organizationName, candidate.departmentPath].filter(Boolean).join(' · ')}
              />
            </List.Item>
          )}
        />
      )}
    </Card>
  );
}
