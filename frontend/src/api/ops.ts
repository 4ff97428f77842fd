// The operations routes: the installation's status, manual backups, and the sample data set.
import { api } from '.';

export interface BackupFile {
  fileName: string;
  fullPath: string;
  sizeBytes: number;
}

export interface BackupSchedule {
  enabled: boolean;
  intervalHours: number;
  lastRunAt: string | null;
  lastResult: string | null;
  lastError: string | null;
  nextRunAt: string | null;
}

export interface Telemetry {
  enabled: boolean;
  endpoint: string;
  installationId: string | null;
  lastHeartbeatSentAt: string | null;
  lastSuccessAt: string | null;
  lastFailureAt: string | null;
  lastError: string | null;
  lastStatusCode: number | null;
  successCount: number;
  failureCount: number;
  localEventCount: number;
}

export interface Probe {
  label: string;
  url: string;
  ok: boolean;
  statusCode: number;
  message: string;
}

export interface OpsStatus {
  backend: { status: string; pid: number; startedAt: string; publicBaseUrl: string };
  database: { path: string; exists: boolean; sizeBytes: number };
  backup: { enabled: boolean; backupRoot: string; recentBackups: BackupFile[]; schedule: BackupSchedule };
  config: {
    path: string;
    exists: boolean;
    backupEnabled: boolean;
    backupIntervalHours: number;
    backupRetentionCount: number;
  };
  installation: {
    zazidAroreRoot: string;
    hostExecutablePath: string;
    hostExecutableExists: boolean;
    autostart: { mode: string; enabled: boolean; taskName: string | null };
  };
  telemetry: Telemetry;
  probes: Probe[];
}

export interface EntityCounts {
  companies: number;
  departments: number;
  people: number;
  assets: number;
}

export interface DemoStatus {
  hasDemoData: boolean;
  demoCounts: EntityCounts;
  businessCounts: EntityCounts;
}

export const getOpsStatus = () => api.get<OpsStatus>('/api/ops/status');
export const createBackup = () => api.post<BackupFile>('/api/ops/backups', {});

export const getDemoData = () => api.get<DemoStatus>('/api/settings/demo-data');
export const loadDemoData = () => api.post<DemoStatus>('/api/settings/demo-data/load', {});
export const clearDemoData = () => api.post<DemoStatus>('/api/settings/demo-data/clear', {});
// A wrong password is answered 401 like an expired session; the client tells the two apart.
export const clearAllBusinessData = (credentials: { username: string; password: string }) =>
  api.request<DemoStatus>('POST', '/api/settings/demo-data/clear-all', { body: credentials, credentialCheck: true });
