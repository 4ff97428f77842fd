// Shapes of the server's replies, as the pages use them.

export type Status = 'active' | 'inactive';

export interface LoginReply {
  authenticated: boolean;
  username: string;
  role: string;
  token: string;
  expiresAt: string;
  passwordChangeRequired: boolean;
}

export interface Health {
  status: string;
  version: string;
  realIp: string;
  port: number;
  adminUrl: string;
  releasePathHint: string;
  databasePath: string;
  webService: boolean;
  database: boolean;
  collectorPublication: boolean;
  companyCount: number;
  departmentCount: number;
  personCount: number;
  assetCount: number;
  activeAssetCount: number;
  exceptionAssetCount: number;
  collectionSnapshotCount: number;
  collectionBatchCount: number;
  activeCollectionBatchCount: number;
  collectorErrorCount: number;
  auditLogCount: number;
  runtimePackageCount: number;
  activeRuntimePackageCount: number;
  assetDomainRecordCount: number;
  activeAssetDomainRecordCount: number;
  assetDomainEventCount: number;
  runtimeSyncFailureCount: number;
  templateVersion: string;
  buildId: string;
  logPath: string;
  schemaVersion: number;
  schemaMigrationCount: number;
}

export interface Company {
  id: number;
  name: string;
  code: string;
  status: Status;
  description: string | null;
  parentOrganizationId: number | null;
  createdAt: string;
  updatedAt: string;
}

export interface Department {
  id: number;
  organizationId: number;
  parentDepartmentId: number | null;
  name: string;
  code: string | null;
  status: Status;
  createdAt: string;
  updatedAt: string;
}

export interface Person {
  id: number;
  organizationId: number;
  employeeNo: string;
  name: string;
  email: string | null;
  mobile: string | null;
  employmentStatus: Status;
  managerPersonId: number | null;
  primaryDepartmentId: number | null;
  primaryDepartmentName: string | null;
  metadata: Record<string, unknown>;
  createdAt: string;
  updatedAt: string;
}

export interface OrgLogEntry {
  id: number;
  entityType: string;
  entityId: number;
  action: string;
  detail: string;
  operatorName: string;
  createdAt: string;
}

export type AssetStatus = 'active' | 'assigned' | 'exception' | 'retired';

export interface Assignment {
  organizationId: number | null;
  organizationName: string | null;
  departmentId: number | null;
  departmentName: string | null;
  personId: number | null;
  employeeNo: string | null;
  personName: string | null;
  manualPersonName: string | null;
}

export interface ConfigurationChangeItem {
  id: number;
  fieldKey: string;
  fieldGroup: string;
  fieldName: string;
  previousValue: string;
  currentValue: string;
  diffType: 'added' | 'removed' | 'modified' | string;
}

export interface ConfigurationChange {
  id: number;
  snapshotId: number;
  previousSnapshotId: number | null;
  collectedAt: string | null;
  previousCollectedAt: string | null;
  changeCount: number;
  summary: string;
  items: ConfigurationChangeItem[];
}

export interface Snapshot {
  id: number;
  collectorVersion: string | null;
  runtimeVersion: string | null;
  rulesVersion: string | null;
  collectedAt: string | null;
  batchId: number | null;
  batchName: string | null;
  batchCode: string | null;
  releaseTokenId: number | null;
  planStatus: string;
  collectionSource: string;
  layers: { raw: unknown; normalized: unknown; display: unknown };
}

export interface ResultRow {
  id: number;
  fieldKey: string;
  fieldGroup: string;
  fieldName: string;
  fieldValue: string | null;
  source: string | null;
  fieldSource: string | null;
  fieldStatus: string | null;
  autoCollected: boolean | number | null;
  failureReasonCode: string | null;
  collectedAt: string | null;
}

export interface HardwareComponent {
  id: number;
  snapshotId: number | null;
  componentType: string;
  componentKey: string;
  vendor: string | null;
  model: string | null;
  serialNumber: string | null;
  capacityBytes: number | null;
  speedText: string | null;
  interfaceType: string | null;
  physicalType: string | null;
  filtered: boolean;
  filterReason: string | null;
  source: string;
}

export interface DisplayAsset {
  id: number;
  displayKey: string;
  vendor: string | null;
  model: string | null;
  serialNumber: string | null;
  manufactureWeek: number | null;
  manufactureYear: number | null;
  status: string | null;
  connection: { type: string | null; firstSeenAt: string | null; lastSeenAt: string | null };
}

export interface Asset {
  id: number;
  assetNo: string;
  computerName: string | null;
  serialNumber: string | null;
  vendor: string | null;
  model: string | null;
  categoryName: string | null;
  status: AssetStatus | string;
  locationName: string | null;
  description: string | null;
  updatedAt: string | null;
  lastCollectedAt: string | null;
  collectionCount: number;
  editable: boolean;
  dataSource: 'collector' | 'manual' | string;
  abnormalFlags: unknown;
  hardwareProjection: Record<string, unknown> | null;
  deviceEndpoints: { id: number; deviceKey: string; hostname: string | null; lastSeenAt: string | null }[];
  latestSnapshot: Snapshot | null;
  assignment: Assignment | null;
  linkedDisplayKey: string | null;
  linkedHost: { assetId: number; assetNo: string; computerName: string | null } | null;
  snapshots: Snapshot[];
  configurationChanges: ConfigurationChange[];
  hardwareComponents: HardwareComponent[];
  displayAssets: DisplayAsset[];
  resultRows: ResultRow[];
}

export interface ReleaseCandidate {
  selectionToken: string;
  name: string;
  organizationName: string;
  departmentPath: string;
}

export interface ReleaseTokenView {
  id: number;
  organizationName: string | null;
  departmentName: string | null;
  personName: string | null;
  employeeNo: string | null;
  token: string;
  status: string;
  expiresAt: string | null;
  downloadCount: number;
  publicUrl: string;
  downloadUrl: string;
  packageDownloadUrl: string;
  configDownloadUrl: string;
  downloadReady: boolean;
  runtimeVersion: string;
  message: string;
}

export type DeviceState = 'has-device' | 'no-device';

export interface ConfirmPerson {
  personId: number;
  employeeNo: string;
  personName: string;
  departmentPath: string;
  deviceState: string | null;
  deviceStateLabel: string | null;
  operatorName: string | null;
  note: string | null;
  confirmedAt: string | null;
}

export interface ConfirmWorkspace {
  organizationId: number;
  organizationName: string;
  matchedPersonName: string;
  matchedDepartmentPath: string;
  scopeDepartmentPaths: string[];
  summary: {
    totalCount: number;
    confirmedCount: number;
    pendingCount: number;
    hasDeviceCount: number;
    noDeviceCount: number;
  };
  people: ConfirmPerson[];
  recentConfirmations: {
    id: number;
    organizationName: string;
    departmentName: string | null;
    personName: string;
    employeeNo: string;
    deviceState: string;
    deviceStateLabel: string;
    operatorName: string;
    note: string | null;
    createdAt: string;
  }[];
}
