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
          <Route path="*" element={<Navigate to="/" replace />} />
        </Route>
      </Route>
    </Routes>
  );
}
