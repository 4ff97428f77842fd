import { Tag } from 'antd';

const labels: Record<string, [string, string]> = {
  active: ['启用', 'green'],
  inactive: ['停用', 'default'],
};

export function OrgStatusTag({ status }: { status: string }) {
  const [label, color] = labels[status] ?? [status, 'default'];
  return <Tag color={color}>{label}</Tag>;
}

export function EmploymentTag({ status }: { status: string }) {
  return status === 'active' ? <Tag color="green">在职</Tag> : <Tag>离职</Tag>;
}

const assetLabels: Record<string, [string, string]> = {
  active: ['在库', 'blue'],
  assigned: ['已分配', 'green'],
  exception: ['异常', 'red'],
  retired: ['报废', 'default'],
};

export const ASSET_STATUSES = Object.entries(assetLabels).map(([value, [label]]) => ({ value, label }));

export function AssetStatusTag({ status }: { status: string }) {
  const [label, color] = assetLabels[status] ?? [status, 'default'];
  return <Tag color={color}>{label}</Tag>;
}
