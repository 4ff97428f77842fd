import { Button, Layout, Menu, Space, Typography } from 'antd';
import {
  ApartmentOutlined,
  DashboardOutlined,
  AuditOutlined,
  CloudUploadOutlined,
  DatabaseOutlined,
  DesktopOutlined,
  ExperimentOutlined,
  MonitorOutlined,
  ProfileOutlined,
  ScheduleOutlined,
  SettingOutlined,
  SendOutlined,
  ToolOutlined,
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
  { key: '/master-data', icon: <DatabaseOutlined />, label: '主数据与扩展记录' },
  { key: '/batches', icon: <SendOutlined />, label: '采集批次' },
  { key: '/scheduler', icon: <ScheduleOutlined />, label: '设备分组与任务' },
  { key: '/collector', icon: <ProfileOutlined />, label: '采集器发布与日志' },
  { key: '/runtime', icon: <CloudUploadOutlined />, label: '运行时包' },
  { key: '/maintenance', icon: <ToolOutlined />, label: '导出与修复' },
  { key: '/operations', icon: <MonitorOutlined />, label: '运维状态' },
  { key: '/demo-data', icon: <ExperimentOutlined />, label: '演示数据' },
  { key: '/settings', icon: <SettingOutlined />, label: '系统设置' },
  { key: '/audit', icon: <AuditOutlined />, label: '审计日志' },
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
