import { Navigate, Outlet, Route, Routes, useLocation } from 'react-router-dom';
import { useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { useSession } from './auth/session';
import { ConsoleLayout } from './components/ConsoleLayout';
import { LoginPage } from './pages/Login';
import { PasswordChangePage } from './pages/PasswordChange';
import { DashboardPage } from './pages/Dashboard';
import { OrganizationPage } from './pages/Organization';
import { PeoplePage } from './pages/People';
import { AssetsPage } from './pages/Assets';
import { AssetDetailPage } from './pages/AssetDetail';
import { SettingsPage } from './pages/ops/Settings';
import { AuditLogsPage } from './pages/ops/AuditLogs';
import { BatchesPage } from './pages/ops/Batches';
import { MasterDataPage } from './pages/ops/MasterData';
import { SchedulerPage } from './pages/ops/Scheduler';
import { CollectorPage } from './pages/ops/Collector';
import { RuntimePackagesPage } from './pages/ops/RuntimePackages';
import { MaintenancePage } from './pages/ops/Maintenance';
import { OperationsPage } from './pages/ops/Operations';
import { DemoDataPage } from './pages/ops/DemoData';
import { ReleasePage } from './pages/public/Release';
import { DepartmentConfirmPage } from './pages/public/DepartmentConfirm';

// Without a session every console page leads to the sign-in; with a password that must change, the change
// is the only page.
function RequireSession() {
  const session = useSession();
  const location = useLocation();
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!session) queryClient.clear();
  }, [session, queryClient]);
  if (!session) {
    const from = location.pathname + location.search;
    return <Navigate to="/login" replace state={{ from }} />;
  }
  if (session.passwordChangeRequired) return <PasswordChangePage />;
  return <Outlet />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="/release" element={<ReleasePage />} />
      <Route path="/department-confirm" element={<DepartmentConfirmPage />} />
      <Route element={<RequireSession />}>
        <Route element={<ConsoleLayout />}>
          <Route index element={<DashboardPage />} />
          <Route path="/org" element={<OrganizationPage />} />
          <Route path="/people" element={<PeoplePage />} />
          <Route path="/assets" element={<AssetsPage />} />
          <Route path="/assets/:id" element={<AssetDetailPage />} />
          <Route path="/batches" element={<BatchesPage />} />
          <Route path="/master-data" element={<MasterDataPage />} />
          <Route path="/scheduler" element={<SchedulerPage />} />
          <Route path="/collector" element={<CollectorPage />} />
          <Route path="/runtime" element={<RuntimePackagesPage />} />
          <Route path="/maintenance" element={<MaintenancePage />} />
          <Route path="/operations" element={<OperationsPage />} />
          <Route path="/demo-data" element={<DemoDataPage />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="/audit" element={<AuditLogsPage />} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Route>
      </Route>
    </Routes>
  );
}
