import { Alert, Button, Card, Form, Typography } from 'antd';
import { useMutation } from '@tanstack/react-query';
import { api } from '../api';
import { getSession, setSession } from '../auth/session';
import { errorText } from '../lib/errors';
import { signIn } from './Login';
import { NewPasswordFields } from '../components/NewPasswordFields';

interface Change {
  password: string;
  confirm: string;
}

// The built-in password must be replaced before anything else. Saving it ends every session, this one too,
// so the page signs in again with the new password.
export async function changePassword(values: Change) {
  const username = getSession()?.username ?? 'admin';
  await api.put('/api/settings', { adminPassword: values.password });
  try {
    await signIn({ username, password: values.password });
  } catch (error) {
    setSession(null);
    throw error;
  }
}

export function PasswordChangePage() {
  const change = useMutation({ mutationFn: changePassword });
  return (
    <div style={{ minHeight: '100vh', display: 'grid', placeItems: 'center', background: '#f5f7fa', padding: 16 }}>
      <Card style={{ width: '100%', maxWidth: 420 }}>
        <Typography.Title level={3}>修改管理员密码</Typography.Title>
        <Alert
          type="warning"
          showIcon
          message="当前使用的是初始密码，请先设置新密码后再使用管理控制台。"
          style={{ marginBottom: 16 }}
        />
        <Form<Change> layout="vertical" onFinish={(v) => change.mutate(v)}>
          <NewPasswordFields />
          {change.isError && <Alert type="error" showIcon message={errorText(change.error)} style={{ marginBottom: 16 }} />}
          <Button type="primary" htmlType="submit" block loading={change.isPending}>
            保存新密码
          </Button>
        </Form>
      </Card>
    </div>
  );
}
