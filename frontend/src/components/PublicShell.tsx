import { Layout, Typography } from 'antd';
import type { ReactNode } from 'react';

// The frame of the employee pages: narrow, readable on a phone.
export function PublicShell({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Layout style={{ minHeight: '100vh', background: '#f5f7fa' }}>
      <Layout.Content style={{ width: '100%', maxWidth: 720, margin: '0 auto', padding: '24px 12px' }}>
        <Typography.Title level={3} style={{ textAlign: 'center' }}>
          {title}
        </Typography.Title>
        {children}
      </Layout.Content>
    </Layout>
  );
}
