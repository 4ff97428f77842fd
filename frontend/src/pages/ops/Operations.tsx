import { Alert, App, Badge, Button, Card, Col, Descriptions, Row, Skeleton, Space, Statistic, Table, Tag, Typography } from 'antd';
import { DatabaseOutlined, ReloadOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { api } from '../../api';
import { createBackup, getOpsStatus, type BackupFile, type OpsStatus, type Probe } from '../../api/ops';
import type { Health } from '../../api/types';
import { errorText } from '../../lib/errors';
import { formatBytes } from '../../lib/operations';
import {
  autostartText,
  durationText,
  probeLabel,
  scheduleVerdict,
  telemetryVerdict,
  timeText,
  timeWithDistance,
  type Verdict,
} from '../../lib/opsStatus';

const statusKey = ['ops-status'];

function Path({ value }: { value: string }) {
  return value ? <Typography.Text copyable={{ text: value }}>{value}</Typography.Text> : <>—</>;
}

function Present({ ok, yes = '存在', no = '缺失' }: { ok: boolean; yes?: string; no?: string }) {
  return ok ? <Tag color="green">{yes}</Tag> : <Tag color="red">{no}</Tag>;
}

function VerdictBadge({ verdict }: { verdict: Verdict }) {
  return <Badge status={verdict.tone} text={verdict.text} />;
}

function Block({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card size="small" title={title} style={{ height: '100%' }}>
      {children}
    </Card>
  );
}

function ProcessBlock({ s, now }: { s: OpsStatus; now: Date }) {
  const started = Date.parse(s.backend.startedAt);
  return (
    <Block title="服务进程">
      <Descriptions column={1} size="small">
        <Descriptions.Item label="状态">
          <Badge status={s.backend.status === 'running' ? 'success' : 'error'} text={s.backend.status === 'running' ? '运行中' : s.backend.status} />
        </Descriptions.Item>
        <Descriptions.Item label="进程号">{s.backend.pid}</Descriptions.Item>
        <Descriptions.Item label="启动时间">{timeText(s.backend.startedAt)}</Descriptions.Item>
        <Descriptions.Item label="已运行">
          {Number.isNaN(started) ? '—' : durationText((now.getTime() - started) / 1000)}
        </Descriptions.Item>
        <Descriptions.Item label="对外访问地址">
          <Path value={s.backend.publicBaseUrl} />
        </Descriptions.Item>
      </Descriptions>
    </Block>
  );
}

function DatabaseBlock({ s }: { s: OpsStatus }) {
  return (
    <Block title="数据库">
      <Descriptions column={1} size="small">
        <Descriptions.Item label="数据库文件">
          <Path value={s.database.path} />
        </Descriptions.Item>
        <Descriptions.Item label="文件">
          <Present ok={s.database.exists} />
        </Descriptions.Item>
        <Descriptions.Item label="大小">{s.database.exists ? formatBytes(s.database.sizeBytes) : '—'}</Descriptions.Item>
      </Descriptions>
    </Block>
  );
}

function InstallationBlock({ s }: { s: OpsStatus }) {
  const { installation, config } = s;
  return (
    <Block title="安装与配置">
      <Descriptions column={1} size="small">
        <Descriptions.Item label="安装目录">
          <Path value={installation.zazidAroreRoot} />
        </Descriptions.Item>
        <Descriptions.Item label="服务程序">
          <Space wrap>
            <Path value={installation.hostExecutablePath} />
            <Present ok={installation.hostExecutableExists} />
          </Space>
        </Descriptions.Item>
        <Descriptions.Item label="开机自启">{autostartText(installation.autostart)}</Descriptions.Item>
        <Descriptions.Item label="配置文件">
          <Space wrap>
            <Path value={config.path} />
            <Present ok={config.exists} />
          </Space>
        </Descriptions.Item>
        <Descriptions.Item label="备份配置">
          {config.backupEnabled
            ? `每 ${config.backupIntervalHours} 小时自动备份，保留最近 ${config.backupRetentionCount} 份`
            : `自动备份已关闭（间隔 ${config.backupIntervalHours} 小时，保留 ${config.backupRetentionCount} 份）`}
        </Descriptions.Item>
      </Descriptions>
    </Block>
  );
}

function BackupBlock({ s, now, extra }: { s: OpsStatus; now: Date; extra: ReactNode }) {
  const { backup } = s;
  const schedule = backup.schedule;
  return (
    <Card size="small" title="数据库备份" extra={extra}>
      <Descriptions column={{ xs: 1, lg: 2 }} size="small">
        <Descriptions.Item label="备份目录">
          <Path value={backup.backupRoot} />
        </Descriptions.Item>
        <Descriptions.Item label="定时备份">
          {schedule.enabled ? `每 ${schedule.intervalHours} 小时` : '未启用'}
        </Descriptions.Item>
        <Descriptions.Item label="上次定时备份">
          <Space wrap>
            {schedule.lastRunAt && timeWithDistance(schedule.lastRunAt, now)}
            <VerdictBadge verdict={scheduleVerdict(schedule)} />
          </Space>
        </Descriptions.Item>
        <Descriptions.Item label="下次定时备份">
          {schedule.nextRunAt ? timeWithDistance(schedule.nextRunAt, now) : '—'}
        </Descriptions.Item>
      </Descriptions>
      <Typography.Title level={5} style={{ marginTop: 8 }}>
        最近的备份文件
      </Typography.Title>
      <Table<BackupFile>
        rowKey="fullPath"
        size="small"
        pagination={false}
        dataSource={backup.recentBackups}
        locale={{ emptyText: '备份目录中还没有备份文件' }}
        columns={[
          { title: '文件名', dataIndex: 'fileName', render: (name: string) => <Typography.Text code>{name}</Typography.Text> },
          { title: '类型', dataIndex: 'fileName', width: 90, render: (name: string) => backupKind(name) },
          { title: '大小', dataIndex: 'sizeBytes', width: 110, render: (size: number) => formatBytes(size) },
          { title: '完整路径', dataIndex: 'fullPath', render: (path: string) => <Path value={path} /> },
        ]}
      />
      <Typography.Text type="secondary">按修改时间从新到旧，最多列出 10 个。</Typography.Text>
    </Card>
  );
}

// The folder holds the manual and the scheduled backups; their names say which.
function backupKind(fileName: string): ReactNode {
  if (fileName.includes('-manual-')) return <Tag color="blue">手动</Tag>;
  if (fileName.includes('-scheduled-')) return <Tag color="cyan">定时</Tag>;
  return <Tag>其他</Tag>;
}

function TelemetryBlock({ s, now }: { s: OpsStatus; now: Date }) {
  const t = s.telemetry;
  return (
    <Block title="遥测上报">
      <Descriptions column={1} size="small">
        <Descriptions.Item label="状态">
          <VerdictBadge verdict={telemetryVerdict(t)} />
        </Descriptions.Item>
        <Descriptions.Item label="上报地址">{t.endpoint || '未配置'}</Descriptions.Item>
        <Descriptions.Item label="安装标识">{t.installationId ?? '尚未生成'}</Descriptions.Item>
        <Descriptions.Item label="上次心跳">{t.lastHeartbeatSentAt ? timeWithDistance(t.lastHeartbeatSentAt, now) : '—'}</Descriptions.Item>
        <Descriptions.Item label="上次成功">{t.lastSuccessAt ? timeWithDistance(t.lastSuccessAt, now) : '—'}</Descriptions.Item>
        <Descriptions.Item label="上次失败">{t.lastFailureAt ? timeWithDistance(t.lastFailureAt, now) : '—'}</Descriptions.Item>
        <Descriptions.Item label="成功 / 失败次数">{`${t.successCount} / ${t.failureCount}`}</Descriptions.Item>
        <Descriptions.Item label="本地事件">{t.localEventCount}</Descriptions.Item>
      </Descriptions>
    </Block>
  );
}

function ProbeBlock({ s }: { s: OpsStatus }) {
  return (
    <Block title="探测">
      <Table<Probe>
        rowKey="label"
        size="small"
        pagination={false}
        dataSource={s.probes}
        columns={[
          { title: '检查项', dataIndex: 'label', render: probeLabel },
          { title: '结果', dataIndex: 'ok', width: 90, render: (ok: boolean) => <Present ok={ok} yes="正常" no="异常" /> },
          { title: '方式', dataIndex: 'message', width: 120 },
          { title: '地址', dataIndex: 'url', render: (url: string) => <Path value={url} /> },
        ]}
      />
    </Block>
  );
}

function HealthBlock() {
  const health = useQuery({ queryKey: ['health'], queryFn: () => api.get<Health>('/api/health'), refetchInterval: 30_000 });
  if (health.isError) return <Alert type="error" showIcon message={errorText(health.error)} />;
  const h = health.data;
  const groups: [string, [string, number | undefined][]][] = [
    ['组织', [['公司', h?.companyCount], ['部门', h?.departmentCount], ['员工', h?.personCount]]],
    ['资产', [['资产', h?.assetCount], ['在库', h?.activeAssetCount], ['异常', h?.exceptionAssetCount]]],
    ['采集', [['批次', h?.collectionBatchCount], ['进行中的批次', h?.activeCollectionBatchCount], ['采集快照', h?.collectionSnapshotCount]]],
    ['扩展记录', [['记录', h?.assetDomainRecordCount], ['有效记录', h?.activeAssetDomainRecordCount], ['记录事件', h?.assetDomainEventCount]]],
    ['运行时包', [['运行时包', h?.runtimePackageCount], ['已启用', h?.activeRuntimePackageCount], ['同步失败', h?.runtimeSyncFailureCount]]],
    ['日志', [['采集错误', h?.collectorErrorCount], ['审计日志', h?.auditLogCount], ['数据库迁移', h?.schemaMigrationCount]]],
  ];
  return (
    <Card
      size="small"
      title="运行计数"
      loading={health.isPending}
      extra={
        h && (
          <Space>
            <Badge status={h.status === 'ok' ? 'success' : 'error'} text={h.status === 'ok' ? '服务正常' : '服务降级'} />
            <Typography.Text type="secondary">
              版本 {h.version} · 数据库结构 {h.schemaVersion}
            </Typography.Text>
          </Space>
        )
      }
    >
      <Row gutter={[16, 16]}>
        {groups.map(([group, items]) => (
          <Col key={group} xs={24} md={12} xl={8}>
            <Card size="small" type="inner" title={group}>
              <Row gutter={8}>
                {items.map(([title, value]) => (
                  <Col span={8} key={title}>
                    <Statistic title={title} value={value ?? 0} />
                  </Col>
                ))}
              </Row>
            </Card>
          </Col>
        ))}
      </Row>
    </Card>
  );
}

export function OperationsPage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const status = useQuery({ queryKey: statusKey, queryFn: getOpsStatus, refetchInterval: 60_000 });
  const backup = useMutation({
    mutationFn: createBackup,
    onSuccess: (file) => {
      message.success(`已创建备份 ${file.fileName}（${formatBytes(file.sizeBytes)}）`);
      queryClient.invalidateQueries({ queryKey: statusKey });
    },
  });
  const now = new Date(status.dataUpdatedAt || Date.now());
  const s = status.data;
  const createButton = (
    <Button type="primary" icon={<DatabaseOutlined />} loading={backup.isPending} onClick={() => backup.mutate()}>
      创建备份
    </Button>
  );

  return (
    <div>
      <Space style={{ width: '100%', justifyContent: 'space-between' }} align="center">
        <Typography.Title level={3}>运维状态</Typography.Title>
        <Button
          icon={<ReloadOutlined />}
          loading={status.isFetching}
          onClick={() => {
            queryClient.invalidateQueries({ queryKey: statusKey });
            queryClient.invalidateQueries({ queryKey: ['health'] });
          }}
        >
          刷新
        </Button>
      </Space>
      {status.isError && <Alert type="error" showIcon message={errorText(status.error)} style={{ marginBottom: 16 }} />}
      {backup.isError && (
        <Alert
          type="error"
          showIcon
          role="alert"
          message={errorText(backup.error)}
          closable
          onClose={() => backup.reset()}
          style={{ marginBottom: 16 }}
        />
      )}
      {status.isPending && <Skeleton active />}
      {s && (
        <Row gutter={[16, 16]}>
          <Col xs={24} lg={12} xl={8}>
            <ProcessBlock s={s} now={now} />
          </Col>
          <Col xs={24} lg={12} xl={8}>
            <DatabaseBlock s={s} />
          </Col>
          <Col xs={24} xl={8}>
            <InstallationBlock s={s} />
          </Col>
          <Col xs={24}>
            <BackupBlock s={s} now={now} extra={createButton} />
          </Col>
          <Col xs={24} xl={12}>
            <TelemetryBlock s={s} now={now} />
          </Col>
          <Col xs={24} xl={12}>
            <ProbeBlock s={s} />
          </Col>
          <Col xs={24}>
            <HealthBlock />
          </Col>
        </Row>
      )}
    </div>
  );
}
