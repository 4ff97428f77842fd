import { Col, Form, Input, Row, Select } from 'antd';
import { useQuery } from '@tanstack/react-query';
import { assignAsset, reportException, saveAsset } from '../api/assets';
import { listPeople, orgKeys } from '../api/org';
import type { Asset } from '../api/types';
import { FormModal } from './FormModal';
import { ASSET_STATUSES } from './StatusTag';

export type AssetDialog =
  | { kind: 'edit'; asset: Asset | null }
  | { kind: 'assign'; asset: Asset }
  | { kind: 'exception'; asset: Asset }
  | null;

const hardwareFields: [string, string][] = [
  ['operatingSystem', '操作系统'],
  ['currentUser', '当前登录用户'],
  ['cpu', 'CPU'],
  ['memory', '内存'],
  ['mainboard', '主板'],
  ['disk', '硬盘'],
  ['gpu', '显卡'],
  ['network', '网络'],
];

function editValues(asset: Asset | null): Record<string, string | number | undefined> {
  if (!asset) return { status: 'active' };
  const summary = (asset.hardwareProjection?.rawSummary ?? {}) as Record<string, unknown>;
  const values: Record<string, string | number | undefined> = {
    assetNo: asset.assetNo,
    computerName: asset.computerName ?? undefined,
    serialNumber: asset.serialNumber ?? undefined,
    vendor: asset.vendor ?? undefined,
    model: asset.model ?? undefined,
    categoryName: asset.categoryName ?? undefined,
    personId: asset.assignment?.personId ?? undefined,
  };
  for (const [key] of hardwareFields) {
    const value = summary[key] ?? asset.hardwareProjection?.[key];
    if (typeof value === 'string') values[key] = value;
  }
  return values;
}

function usePersonOptions(enabled: boolean) {
  const people = useQuery({ queryKey: orgKeys.people({}), queryFn: () => listPeople({}), enabled });
  return (people.data ?? [])
    .filter((p) => p.employmentStatus === 'active')
    .map((p) => ({ value: p.id, label: `${p.name}（${p.employeeNo}${p.primaryDepartmentName ? ' · ' + p.primaryDepartmentName : ''}）` }));
}

export function AssetDialogs({ dialog, onClose, onSaved }: { dialog: AssetDialog; onClose: () => void; onSaved: (asset: Asset, text: string) => void }) {
  const personOptions = usePersonOptions(dialog?.kind === 'assign' || dialog?.kind === 'edit');
  const edit = dialog?.kind === 'edit' ? dialog : null;
  const assign = dialog?.kind === 'assign' ? dialog : null;
  const exception = dialog?.kind === 'exception' ? dialog : null;
  return (
    <>
      <FormModal<Record<string, string | number | undefined>>
        title={edit?.asset ? `编辑资产 ${edit.asset.assetNo}` : '手工新增资产'}
        open={!!edit}
        onCancel={onClose}
        initialValues={editValues(edit?.asset ?? null)}
        onSubmit={async (values) => {
          const body: Record<string, unknown> = {};
          for (const [key, value] of Object.entries(values)) {
            if (key === 'personId') continue;
            body[key] = typeof value === 'string' ? value.trim() : value;
          }
          // A holder that was removed in the form is cleared (null); no holder at all is left unsaid, which keeps
          // the stored status.
          if (values.personId !== undefined && values.personId !== null) body.personId = values.personId;
          else if (edit?.asset?.assignment?.personId) body.personId = null;
          if (edit?.asset) delete body.status;
          const saved = await saveAsset(edit?.asset?.id ?? null, body);
          onSaved(saved, edit?.asset ? '资产已保存' : '资产已创建');
        }}
      >
        <Row gutter={12}>
          <Col xs={24} sm={12}>
            <Form.Item name="assetNo" label="资产编号" extra={edit?.asset ? undefined : '留空时自动编号（5 位数字）'}
              rules={[{ pattern: /^\d{5}$/, message: '资产编号必须是 5 位数字' }, ...(edit?.asset ? [{ required: true, message: '请输入资产编号' }] : [])]}>
              <Input maxLength={5} />
            </Form.Item>
          </Col>
          <Col xs={24} sm={12}>
            <Form.Item name="computerName" label="设备名称" rules={[{ required: true, whitespace: true, message: '请输入设备名称' }]}>
              <Input maxLength={100} />
            </Form.Item>
          </Col>
          {[
            ['serialNumber', '序列号'],
            ['vendor', '品牌'],
            ['model', '型号'],
            ['categoryName', '类别'],
          ].map(([name, label]) => (
            <Col xs={24} sm={12} key={name}>
              <Form.Item name={name} label={label}>
                <Input maxLength={120} />
              </Form.Item>
            </Col>
          ))}
          {!edit?.asset && (
            <Col xs={24} sm={12}>
              <Form.Item name="status" label="状态">
                <Select options={ASSET_STATUSES.filter((s) => s.value !== 'assigned')} />
              </Form.Item>
            </Col>
          )}
          <Col xs={24} sm={12}>
            <Form.Item name="personId" label="使用人">
              <Select allowClear showSearch optionFilterProp="label" options={personOptions} placeholder="未分配" />
            </Form.Item>
          </Col>
          {hardwareFields.map(([name, label]) => (
            <Col xs={24} sm={12} key={name}>
              <Form.Item name={name} label={label}>
                <Input maxLength={200} />
              </Form.Item>
            </Col>
          ))}
        </Row>
      </FormModal>

      <FormModal<{ personId: number }>
        title={assign ? `分配资产 ${assign.asset.assetNo}` : '分配资产'}
        open={!!assign}
        onCancel={onClose}
        okText="分配"
        onSubmit={async (values) => {
          const saved = await assignAsset(assign!.asset.id, values.personId);
          onSaved(saved, '资产已分配');
        }}
      >
        <Form.Item name="personId" label="使用人" rules={[{ required: true, message: '请选择使用人' }]}>
          <Select showSearch optionFilterProp="label" options={personOptions} />
        </Form.Item>
      </FormModal>

      <FormModal<{ note: string }>
        title={exception ? `登记异常 ${exception.asset.assetNo}` : '登记异常'}
        open={!!exception}
        onCancel={onClose}
        okText="登记"
        onSubmit={async (values) => {
          const saved = await reportException(exception!.asset.id, values.note ?? '');
          onSaved(saved, '异常已登记');
        }}
      >
        <Form.Item name="note" label="异常说明" extra="留空时记为“人工报告异常”">
          <Input.TextArea rows={3} maxLength={500} />
        </Form.Item>
      </FormModal>
    </>
  );
}
