import { Alert, App, Button, Card, Col, Form, Input, InputNumber, Row, Skeleton, Space, Switch, Typography } from 'antd';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { getSettings, saveSettings, type Settings } from '../../api/console';
import { errorText } from '../../lib/errors';
import { changePassword } from '../PasswordChange';
import { NewPasswordFields } from '../../components/NewPasswordFields';

type Editable = Omit<Settings, 'adminPassword' | 'adminPasswordMustChange' | 'collectorCapabilities' | 'collectorRulesVersion'>;

const numberFields: [keyof Editable, string][] = [
  ['appPort', '服务端口'],
  ['collectorListenPort', '采集监听端口'],
  ['backupIntervalHours', '备份间隔（小时）'],
  ['backupRetentionCount', '备份保留份数'],
];
const textFields: [keyof Editable, string, string?][] = [
  ['publicBaseUrl', '对外访问地址', '员工发布链接和采集器回传使用的地址；留空时使用本机地址'],
  ['collectorListenHost', '采集监听地址'],
  ['sqlitePath', '数据库路径'],
  ['templateVersion', '采集器模板版本'],
  ['collectorChannel', '采集器发布通道'],
  ['telemetryEndpoint', '遥测上报地址', '留空即关闭遥测'],
  ['telemetryRegion', '遥测区域'],
  ['adminUsername', '管理员用户名'],
];

function SettingsForm({ settings }: { settings: Settings }) {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [form] = Form.useForm<Editable>();
  const [error, setError] = useState<string | null>(null);
  useEffect(() => form.setFieldsValue(settings), [form, settings]);
  const save = useMutation({
    mutationFn: (values: Editable) => saveSettings(values),
    onSuccess: (saved) => {
      setError(null);
      message.success('设置已保存');
      queryClient.setQueryData(['settings'], saved);
      queryClient.invalidateQueries({ queryKey: ['readiness'] });
    },
    onError: (e) => setError(errorText(e)),
  });
  return (
    <Card title="运行配置" size="small">
      <Form<Editable> form={form} layout="vertical" onFinish={(values) => save.mutate(values)}>
        <Row gutter={16}>
          {textFields.map(([name, text, extra]) => (
            <Col xs={24} md={12} key={name}>
              <Form.Item name={name} label={text} extra={extra}>
                <Input />
              </Form.Item>
            </Col>
          ))}
          <Col xs={24} md={12}>
            <Form.Item name="sharedSecret" label="共享密钥" extra="本机工具和采集器回传时使用">
              <Input.Password autoComplete="off" />
            </Form.Item>
          </Col>
          {numberFields.map(([name, text]) => (
            <Col xs={12} md={6} key={name}>
              <Form.Item name={name} label={text} rules={[{ required: true, message: `请输入${text}` }]}>
                <InputNumber min={1} precision={0} style={{ width: '100%' }} />
              </Form.Item>
            </Col>
          ))}
          <Col xs={12} md={6}>
            <Form.Item name="backupEnabled" label="自动备份" valuePropName="checked">
              <Switch />
            </Form.Item>
          </Col>
          <Col xs={12} md={6}>
            <Form.Item name="telemetryEnabled" label="遥测" valuePropName="checked" extra="需先填写遥测上报地址">
              <Switch />
            </Form.Item>
          </Col>
        </Row>
        <Form.Item label="管理员密码">
          <Typography.Text type="secondary">{settings.adminPassword || '未设置'}（不显示，可在右侧修改）</Typography.Text>
        </Form.Item>
        {error && <Alert type="error" showIcon message={error} role="alert" style={{ marginBottom: 16 }} />}
        <Space>
          <Button type="primary" htmlType="submit" loading={save.isPending}>
            保存设置
          </Button>
          <Button onClick={() => form.setFieldsValue(settings)}>还原</Button>
        </Space>
      </Form>
    </Card>
  );
}

function PasswordCard() {
  const { message } = App.useApp();
  const [form] = Form.useForm<{ password: string; confirm: string }>();
  const change = useMutation({
    mutationFn: changePassword,
    onSuccess: () => {
      form.resetFields();
      message.success('密码已修改，其他会话需要重新登录');
    },
  });
  return (
    <Card title="修改管理员密码" size="small">
      <Form form={form} layout="vertical" onFinish={(values) => change.mutate(values)}>
        <NewPasswordFields />
        {change.isError && <Alert type="error" showIcon message={errorText(change.error)} style={{ marginBottom: 16 }} />}
        <Button type="primary" htmlType="submit" loading={change.isPending}>
          修改密码
        </Button>
      </Form>
    </Card>
  );
}

export function SettingsPage() {
  const settings = useQuery({ queryKey: ['settings'], queryFn: getSettings });
  return (
    <div>
      <Typography.Title level={3}>系统设置</Typography.Title>
      {settings.isError && <Alert type="error" showIcon message={errorText(settings.error)} />}
      {settings.isPending && <Skeleton active />}
      {settings.data && (
        <Row gutter={16}>
          <Col xs={24} xl={16}>
            <SettingsForm settings={settings.data} />
          </Col>
          <Col xs={24} xl={8}>
            <PasswordCard />
          </Col>
        </Row>
      )}
    </div>
  );
}
