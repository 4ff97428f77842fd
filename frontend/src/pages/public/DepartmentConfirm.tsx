import { Alert, App, Button, Card, Checkbox, Col, Input, List, Radio, Row, Space, Statistic, Tag, Typography } from 'antd';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { publicApi } from '../../api';
import type { ConfirmPerson, ConfirmWorkspace, DeviceState, ReleaseCandidate } from '../../api/types';
import { NameSearch } from '../../components/NameSearch';
import { PublicShell } from '../../components/PublicShell';
import { errorText } from '../../lib/errors';

const stateOptions = [
  { value: 'has-device', label: '有设备' },
  { value: 'no-device', label: '无设备' },
];

interface Draft {
  deviceState?: DeviceState;
  note: string;
}

function StateTag({ person }: { person: ConfirmPerson }) {
  if (!person.deviceState) return <Tag>待确认</Tag>;
  return <Tag color={person.deviceState === 'has-device' ? 'green' : 'orange'}>{person.deviceStateLabel || person.deviceState}</Tag>;
}

function Workspace({ selectionToken }: { selectionToken: string }) {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const key = ['department-confirm', selectionToken];
  const workspace = useQuery({
    queryKey: key,
    queryFn: () => publicApi.post<ConfirmWorkspace>('/api/public/department-confirm/workspace', { selectionToken }),
  });
  const [drafts, setDrafts] = useState<Record<number, Draft>>({});
  const [checked, setChecked] = useState<number[]>([]);
  const [bulk, setBulk] = useState<Draft>({ note: '' });

  const draft = (id: number): Draft => drafts[id] ?? { note: '' };
  const setDraft = (id: number, change: Partial<Draft>) => setDrafts((all) => ({ ...all, [id]: { ...draft(id), ...change } }));
  const done = (fresh: ConfirmWorkspace, text: string) => {
    queryClient.setQueryData(key, fresh);
    message.success(text);
  };

  const confirmOne = useMutation({
    mutationFn: (person: ConfirmPerson) =>
      publicApi.post<ConfirmWorkspace>('/api/public/department-confirm/confirm', {
        selectionToken,
        personId: person.personId,
        deviceState: draft(person.personId).deviceState,
        note: draft(person.personId).note.trim(),
      }),
    onSuccess: (fresh, person) => {
      setDrafts((all) => {
        const next = { ...all };
        delete next[person.personId];
        return next;
      });
      done(fresh, `已确认 ${person.personName}`);
    },
    onError: (error) => message.error(errorText(error)),
  });
  const confirmMany = useMutation({
    mutationFn: () =>
      publicApi.post<ConfirmWorkspace>('/api/public/department-confirm/batch-confirm', {
        selectionToken,
        items: checked.map((personId) => ({ personId, deviceState: bulk.deviceState, note: bulk.note.trim() })),
      }),
    onSuccess: (fresh) => {
      const count = checked.length;
      setChecked([]);
      setBulk({ note: '' });
      done(fresh, `已批量确认 ${count} 人`);
    },
    onError: (error) => message.error(errorText(error)),
  });

  if (workspace.isPending) return <Card loading />;
  if (workspace.isError) return <Alert type="error" showIcon message={errorText(workspace.error)} />;
  const w = workspace.data;
  const allIds = w.people.map((p) => p.personId);

  return (
    <Space direction="vertical" style={{ width: '100%' }} size="middle">
      <Card size="small">
        <Typography.Paragraph style={{ marginBottom: 8 }}>
          {w.matchedPersonName}（{w.organizationName}
          {w.matchedDepartmentPath ? ` · ${w.matchedDepartmentPath}` : ''}）
        </Typography.Paragraph>
        <Typography.Paragraph type="secondary" style={{ marginBottom: 8 }}>
          确认范围：{w.scopeDepartmentPaths.join('、') || '—'}
        </Typography.Paragraph>
        <Row gutter={[8, 8]}>
          {[
            ['总人数', w.summary.totalCount],
            ['已确认', w.summary.confirmedCount],
            ['待确认', w.summary.pendingCount],
            ['有设备', w.summary.hasDeviceCount],
            ['无设备', w.summary.noDeviceCount],
          ].map(([title, value]) => (
            <Col key={title} xs={8} sm={4}>
              <Statistic title={title} value={value} />
            </Col>
          ))}
        </Row>
      </Card>

      <Card size="small" title="批量确认">
        <Space direction="vertical" style={{ width: '100%' }}>
          <Checkbox
            checked={checked.length > 0 && checked.length === allIds.length}
            indeterminate={checked.length > 0 && checked.length < allIds.length}
            onChange={(e) => setChecked(e.target.checked ? allIds : [])}
          >
            全选（已选 {checked.length} 人）
          </Checkbox>
          <Radio.Group
            options={stateOptions}
            optionType="button"
            value={bulk.deviceState}
            onChange={(e) => setBulk({ ...bulk, deviceState: e.target.value })}
          />
          <Input placeholder="备注（可选，最多 200 字）" maxLength={200} value={bulk.note} onChange={(e) => setBulk({ ...bulk, note: e.target.value })} />
          <Button
            type="primary"
            block
            disabled={checked.length === 0 || !bulk.deviceState}
            loading={confirmMany.isPending}
            onClick={() => confirmMany.mutate()}
          >
            批量确认选中人员
          </Button>
        </Space>
      </Card>

      <Card size="small" title="人员">
        <List
          dataSource={w.people}
          locale={{ emptyText: '确认范围内没有在职员工' }}
          renderItem={(person) => {
            const d = draft(person.personId);
            return (
              <List.Item data-person={person.personName}>
                <Space direction="vertical" style={{ width: '100%' }}>
                  <Space wrap>
                    <Checkbox
                      checked={checked.includes(person.personId)}
                      onChange={(e) =>
                        setChecked((ids) => (e.target.checked ? [...ids, person.personId] : ids.filter((id) => id !== person.personId)))
                      }
                      aria-label={`选择 ${person.personName}`}
                    />
                    <Typography.Text strong>{person.personName}</Typography.Text>
                    <Typography.Text type="secondary">{person.employeeNo}</Typography.Text>
                    <StateTag person={person} />
                  </Space>
                  <Typography.Text type="secondary">{person.departmentPath}</Typography.Text>
                  {person.confirmedAt && (
                    <Typography.Text type="secondary">
                      {person.operatorName} 于 {person.confirmedAt} 确认{person.note ? `：${person.note}` : ''}
                    </Typography.Text>
                  )}
                  <Space.Compact style={{ width: '100%' }}>
                    <Radio.Group
                      options={stateOptions}
                      optionType="button"
                      value={d.deviceState}
                      onChange={(e) => setDraft(person.personId, { deviceState: e.target.value })}
                    />
                  </Space.Compact>
                  <Input placeholder="备注（可选）" maxLength={200} value={d.note} onChange={(e) => setDraft(person.personId, { note: e.target.value })} />
                  <Button
                    block
                    disabled={!d.deviceState}
                    loading={confirmOne.isPending && confirmOne.variables?.personId === person.personId}
                    onClick={() => confirmOne.mutate(person)}
                  >
                    确认
                  </Button>
                </Space>
              </List.Item>
            );
          }}
        />
      </Card>

      {w.recentConfirmations.length > 0 && (
        <Card size="small" title="最近确认">
          <List
            size="small"
            dataSource={w.recentConfirmations}
            renderItem={(c) => (
              <List.Item>
                <Typography.Text>
                  {c.personName}：{c.deviceStateLabel}
                  {c.note ? `（${c.note}）` : ''} · {c.operatorName} · {c.createdAt}
                </Typography.Text>
              </List.Item>
            )}
          />
        </Card>
      )}
    </Space>
  );
}

export function DepartmentConfirmPage() {
  const [chosen, setChosen] = useState<ReleaseCandidate | null>(null);
  return (
    <PublicShell title="部门设备确认">
      {chosen ? (
        <>
          <Button type="link" onClick={() => setChosen(null)} style={{ paddingLeft: 0 }}>
            重新查找姓名
          </Button>
          <Workspace selectionToken={chosen.selectionToken} />
        </>
      ) : (
        <NameSearch
          path="/api/public/department-confirm/search-person"
          hint="部门负责人请输入自己的完整姓名，选择后即可确认本部门员工是否有设备。"
          chooseText="是我，进入确认"
          choosing={false}
          onChoose={setChosen}
        />
      )}
    </PublicShell>
  );
}
