import { Alert, Button, Card, Form, Input, Typography } from 'antd';
import { LockOutlined, UserOutlined } from '@ant-design/icons';
import { useMutation } from '@tanstack/react-query';
import { Navigate, useLocation, useNavigate } from 'react-router-dom';
import { api } from '../api';
import type { LoginReply } from '../api/types';
import { setSession, useSession } from '../auth/session';
import { errorText } from '../lib/errors';

interface Credentials {
  username: string;
  password: string;
}

export function signIn(credentials: Credentials) {
  return api.post<LoginReply>('/api/auth/login', credentials).then((reply) => {
    setSession({
      token: reply.token,
      username: reply.username,
      expiresAt: reply.expiresAt,
      passwordChangeRequired: reply.passwordChangeRequired,
    });
    return reply;
  });
}

export function LoginPage() {
  const session = useSession();
  const location = useLocation();
  const navigate = useNavigate();
  const from = (location.state as { from?: string } | null)?.from ?? '/';
  const login = useMutation({ mutationFn: signIn, onSuccess: () => navigate(from, { replace: true }) });

  if (session && !login.isPending) return <Navigate to={from} replace />;
  return (
    <div style={{ minHeight: '100vh', display: 'grid', placeItems: 'center', background: '#f5f7fa', padding: 16 }}>
      <Card style={{ width: '100%', maxWidth: 380 }}>
        <Typography.Title level={3} style={{ textAlign: 'center' }}>
          塔维克资产管理
        </Typography.Title>
        <Typography.Paragraph type="secondary" style={{ textAlign: 'center' }}>
          管理员登录
        </Typography.Paragraph>
        <Form<Credentials> layout="vertical" initialValues={{ username: 'admin' }} onFinish={(v) => login.mutate(v)}>
          <Form.Item name="username" label="用户名" rules={[{ required: true, whitespace: true, message: '请输入用户名' }]}>
            <Input prefix={<UserOutlined />} autoComplete="username" />
          </Form.Item>
          <Form.Item name="password" label="密码" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password prefix={<LockOutlined />} autoComplete="current-password" />
          </Form.Item>
          {login.isError && <Alert type="error" showIcon message={errorText(login.error)} style={{ marginBottom: 16 }} />}
          <Button type="primary" htmlType="submit" block loading={login.isPending}>
            登录
          </Button>
        </Form>
      </Card>
    </div>
  );
}
