// The administrator routes of the console's operations pages: settings, audit trail, batches and release
// tokens, master data and domain records, device groups and tasks, collector logs and publication, runtime
// packages, exports and repairs.
import { api } from '.';

export type Settings = {
  appPort: number;
  collectorListenHost: string;
  collectorListenPort: number;
  sqlitePath: string;
  sharedSecret: string;
  publicBaseUrl: string;
  telemetryEndpoint: string;
  telemetryRegion: string;
  telemetryEnabled: boolean;
  templateVersion: string;
  collectorRulesVersion: string;
  collectorCapabilities: unknown;
  collectorChannel: string;
  backupEnabled: boolean;
  backupIntervalHours: number;
  backupRetentionCount: number;
  adminUsername: string;
  adminPassword: string;
  adminPasswordMustChange: boolean;
};

export interface AuditEntry {
  id: number;
  domain: string;
  action: string;
  entityType: string | null;
  entityId: number | null;
  entityName: string | null;
  source: string | null;
  operatorName: string | null;
  batchId: number | null;
  affectedCount: number | null;
  detail: string | null;
  createdAt: string;
}

export interface Batch {
  id: number;
  organizationId: number;
  organizationName: string;
  batchName: string;
  batchCode: string;
  status: string;
  selectedDepartmentIds: number[];
  note: string | null;
  plannedCount: number;
  tokenCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface ReleaseToken {
  id: number;
  batchId: number;
  planItemId: number | null;
  organizationName: string;
  departmentName: string | null;
  personId: number | null;
  employeeNo: string | null;
  personName: string | null;
  token: string;
  status: string;
  expiresAt: string;
  downloadCount: number;
  lastDownloadedAt: string | null;
  createdAt: string;
  publicUrl: string;
}

export interface SupportItem {
  id: number;
  type: string;
  code: string;
  name: string;
  status: string;
  description: string | null;
  sortOrder: number;
  assetCount: number;
  updatedAt: string;
}

export interface DomainRecord {
  id: number;
  type: string;
  code: string;
  title: string;
  status: string;
  assetId: number | null;
  assetNo: string | null;
  ownerName: string | null;
  quantity: number;
  amount: number | null;
  vendor: string | null;
  startedAt: string | null;
  dueAt: string | null;
  description: string | null;
  metadata: unknown;
  createdAt: string;
  updatedAt: string;
}

export interface DomainEvent {
  id: number;
  action: string;
  fromStatus: string | null;
  toStatus: string | null;
  quantityDelta: number | null;
  note: string | null;
  operatorName: string | null;
  createdAt: string;
}

export interface DeviceEndpoint {
  id: number;
  deviceKey: string | null;
  hostname: string | null;
  ipAddress: string | null;
  assetId: number | null;
  assetNo: string | null;
  assetName: string | null;
  lastSeenAt: string | null;
}

export interface DeviceGroup {
  id: number;
  name: string;
  description: string | null;
  status: string;
  memberCount: number;
  members: (DeviceEndpoint & { deviceEndpointId: number })[];
  createdAt: string;
  updatedAt: string;
}

export interface SchedulerTask {
  id: number;
  groupId: number | null;
  groupName: string | null;
  deviceEndpointId: number;
  deviceKey: string | null;
  assetNo: string | null;
  hostname: string | null;
  status: string;
  priority: number;
  retryCount: number;
  maxRetries: number;
  nextRunAt: string | null;
  lastHeartbeatAt: string | null;
  lastCollectedAt: string | null;
  lastError: string | null;
  note: string | null;
  createdAt: string;
}

export interface Heartbeat {
  id: number;
  taskId: number;
  deviceKey: string | null;
  status: string;
  message: string | null;
  createdAt: string;
}

export interface CollectorLog {
  id: number;
  stage: string;
  status: string;
  message: string;
  payload: unknown;
  createdAt: string;
}

export interface Publication {
  exists: boolean;
  published: boolean;
  fileName: string | null;
  sizeBytes: number;
  collectorPath: string;
  downloadUrl: string;
  publishUrl: string;
  collectorVersion: string;
  rulesVersion: string;
  organizationReadiness: { status: string; summary: string; issues: string[] };
  kernelResolution: { status: string; package: { version: string } | null };
  capabilities: unknown;
}

export interface Readiness {
  status: string;
  publicBaseUrlOk: boolean;
  configFileOk: boolean;
  sqliteOk: boolean;
  collectorTemplateOk: boolean;
  blockingMessage: string;
}

export interface RuntimePackage {
  id: number;
  version: string;
  originalFileName: string;
  sizeBytes: number;
  sha256: string;
  status: string;
  rolloutChannel: string;
  rolloutPhase: string;
  minimumCollectorVersion: string | null;
  minimumSchemaVersion: number | null;
  rollbackPackageId: number | null;
  note: string | null;
  activatedAt: string | null;
  createdAt: string;
  isActive: boolean;
  downloadUrl: string;
}

export interface SyncLog {
  id: number;
  remoteVersion: string | null;
  action: string;
  status: string;
  message: string | null;
  createdAt: string;
}

export interface RuntimeOverview {
  localPackages: RuntimePackage[];
  remoteCatalog: { remoteId: string; version: string; channel: string; status: string; description: string }[];
  syncLogs: SyncLog[];
}

export interface RepairResult {
  task: string;
  success: boolean;
  detail: string;
}

// Settings
export const getSettings = () => api.get<Settings>('/api/settings');
export const saveSettings = (change: Partial<Settings>) => api.put<Settings>('/api/settings', change);

// Audit trail
export const listAudit = (limit: number, offset: number) => api.window<AuditEntry>('/api/audit/logs', { limit, offset });

// Batches and their release tokens
export const listBatches = () => api.get<Batch[]>('/api/collection/batches');
export const createBatch = (input: {
  organizationId: number;
  batchName: string;
  note?: string;
  selectedDepartmentIds: number[];
}) => api.post<Batch>('/api/collection/batches', input);
export const listTokens = (batchId: number) => api.get<ReleaseToken[]>(`/api/collection/batches/${batchId}/release-tokens`);
export const issueTokens = (batchId: number, expiresAt: string | null) =>
  api.post<ReleaseToken[]>(`/api/collection/batches/${batchId}/release-tokens`, expiresAt ? { expiresAt } : {});
export const revokeToken = (batchId: number, tokenId: number) =>
  api.put<ReleaseToken>(`/api/collection/batches/${batchId}/release-tokens/${tokenId}`, { status: 'superseded' });
export const downloadBatch = (batchId: number, scope: string) =>
  api.download(`/api/collection/batches/${batchId}/export.xlsx`, { scope });

// Master data and domain records
export const listSupportItems = (type: string) => api.get<SupportItem[]>('/api/assets/support-items', { type });
export const saveSupportItem = (id: number | null, input: Record<string, unknown>) =>
  id === null
    ? api.post<SupportItem>('/api/assets/support-items', input)
    : api.put<SupportItem>(`/api/assets/support-items/${id}`, input);
export const deleteSupportItem = (id: number) => api.delete<{ deleted: number }>(`/api/assets/support-items/${id}`);
export const listDomainRecords = (type: string, keyword: string) =>
  api.get<DomainRecord[]>('/api/asset-domains', { type, keyword });
export const saveDomainRecord = (id: number | null, input: Record<string, unknown>) =>
  id === null ? api.post<DomainRecord>('/api/asset-domains', input) : api.put<DomainRecord>(`/api/asset-domains/${id}`, input);
export const deleteDomainRecord = (id: number) => api.delete<{ deleted: number }>(`/api/asset-domains/${id}`);
export const listDomainEvents = (id: number) => api.get<DomainEvent[]>(`/api/asset-domains/${id}/events`);
export const applyDomainAction = (id: number, input: { action: string; note?: string; quantityDelta?: number }) =>
  api.post<DomainRecord>(`/api/asset-domains/${id}/actions`, input);

// Device groups, tasks and heartbeats
export const listEndpoints = () => api.get<DeviceEndpoint[]>('/api/collection/device-endpoints');
export const listGroups = () => api.get<DeviceGroup[]>('/api/collection/device-groups');
export const saveGroup = (id: number | null, input: Record<string, unknown>) =>
  id === null
    ? api.post<DeviceGroup>('/api/collection/device-groups', input)
    : api.put<DeviceGroup>(`/api/collection/device-groups/${id}`, input);
export const deactivateGroup = (id: number) => api.delete<{ deleted: number }>(`/api/collection/device-groups/${id}`);
export const issueGroupTasks = (id: number, input: Record<string, unknown>) =>
  api.post<unknown>(`/api/collection/device-groups/${id}/tasks`, input);
export const listTasks = (filter: { groupId?: number; status?: string }) =>
  api.get<SchedulerTask[]>('/api/collection/tasks', filter);
export const listHeartbeats = (taskId: number) => api.get<Heartbeat[]>(`/api/collection/tasks/${taskId}/heartbeats`);
export const retryTask = (taskId: number) => api.post<SchedulerTask>(`/api/collection/tasks/${taskId}/retry`, {});

// Collector log, publication and readiness
export const listCollectorLogs = () => api.get<CollectorLog[]>('/api/collector/logs');
export const getPublication = () => api.get<Publication>('/api/collector/publication');
export const buildPublication = () => api.post<Publication>('/api/collector/publication/build', {});
export const getReadiness = () => api.get<Readiness>('/api/settings/release-readiness');

// Runtime packages
export const getRuntimeOverview = () => api.get<RuntimeOverview>('/api/runtime/overview');
export const uploadRuntimePackage = (input: Record<string, unknown>) =>
  api.post<RuntimePackage>('/api/runtime/packages', input);
export const activateRuntimePackage = (id: number) => api.post<RuntimePackage>(`/api/runtime/packages/${id}/activate`, {});
export const rollbackRuntimePackage = (id: number) => api.post<RuntimePackage>(`/api/runtime/packages/${id}/rollback`, {});
export const syncRuntime = () => api.post<{ created: number; skipped: number }>('/api/runtime/sync', {});

// Exports and repairs
export const downloadAssets = () => api.download('/api/export/assets.xlsx');
export const listRepairTasks = () => api.get<{ task: string; description: string }[]>('/api/repair/tasks');
export const runRepairs = () => api.post<RepairResult[]>('/api/repair/run', {});
