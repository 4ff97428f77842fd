import { Button, Layout, Menu, Space, Typography } from 'antd';
import {
  ApartmentOutlined,
  DashboardOutlined,
  DesktopOutlined,
  LogoutOutlined,
  TeamOutlined,
} from '@ant-design/icons';
import { Outlet, useLocation, useNavigate } from 'react-router-dom';
import { setSession, useSession } from '../auth/session';

const items = [
  { key: '/', icon: <DashboardOutlined />, label: '总览' },
  { key: '/org', icon: <ApartmentOutlined />, label: '组织架构' },
  { key: '/people', icon: <TeamOutlined />, label: '员工' },
  { key: '/assets', icon: <DesktopOutlined />, label: '资产台账' },
];

function selectedKey(pathname: string): string {
  const match = items
    .map((item) => item.key)
    .filter((key) => key !== '/' && pathname.startsWith(key))
    .sort((a, b) => b.length - a.length)[0];
  return match ?? '/';
}

export function ConsoleLayout() {
  const session = useSession();
  const navigate = useNavigate();
  const location = useLocation();
  return (
    <Layout style={{ minHeight: '100vh' }}>
      <Layout.Sider breakpoint="lg" collapsedWidth={0} theme="light" width={208}>
        <div style={{ padding: '16px 20px', fontWeight: 600, fontSize: 16 }}>塔维克资产管理</div>
        <Menu
          mode="inline"
          selectedKeys={[selectedKey(location.pathname)]}
          items={items}
          onClick={({ key }) => navigate(key)}
        />
      </Layout.Sider>
      <Layout>
        <Layout.Header
          style={{ background: '#fff', display: 'flex', justifyContent: 'flex-end', alignItems: 'center', paddingInline: 24 }}
        >
          <Space>
            <Typography.Text type="secondary">管理员：{session?.username}</Typography.Text>
            <Button icon={<LogoutOutlined />} onClick={() => setSession(null)}>
              退出登录
            </Button>
          </Space>
        </Layout.Header>
        <Layout.Content style={{ margin: 24 }}>
          <Outlet />
        </Layout.Content>
      </Layout>
    </Layout>
  );
}
