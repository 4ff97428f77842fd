import { App, Button, Card, Form, Input, Popconfirm, Select, Space, Table, TreeSelect, Typography } from 'antd';
import { PlusOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useMemo, useState } from 'react';
import { deleteEntity, listCompanies, listDepartments, listPeople, orgKeys, savePerson } from '../api/org';
import type { Department, Person } from '../api/types';
import { FormModal } from '../components/FormModal';
import { EmploymentTag } from '../components/StatusTag';
import { errorText } from '../lib/errors';
import { nest, type TreeNode } from '../lib/tree';

interface PersonForm {
  organizationId: number;
  primaryDepartmentId: number;
  name: string;
  employeeNo?: string;
  email?: string;
  mobile?: string;
  managerPersonId?: number | null;
  employmentStatus?: string;
  managedDepartmentIds?: number[];
}

function departmentOptions(nodes: TreeNode<Department>[]): object[] {
  return nodes.map((n) => ({ value: n.row.id, title: n.row.name, children: departmentOptions(n.children) }));
}

function managedIds(person: Person): number[] {
  const ids = (person.metadata as { managedDepartmentIds?: unknown })?.managedDepartmentIds;
  return Array.isArray(ids) ? ids.filter((id): id is number => typeof id === 'number') : [];
}

// The people list is filtered by company and department on the server; the keyword narrows the loaded rows.
export function matchesKeyword(person: Person, keyword: string): boolean {
  const k = keyword.trim().toLowerCase();
  if (!k) return true;
  return [person.name, person.employeeNo, person.email, person.mobile, person.primaryDepartmentName].some((v) =>
    (v ?? '').toLowerCase().includes(k),
  );
}

export function PeoplePage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const [organizationId, setOrganizationId] = useState<number | undefined>();
  const [departmentId, setDepartmentId] = useState<number | undefined>();
  const [keyword, setKeyword] = useState('');
  const [dialog, setDialog] = useState<{ record: Person | null } | null>(null);
  const [formCompany, setFormCompany] = useState<number | undefined>();

  const companies = useQuery({ queryKey: orgKeys.companies, queryFn: listCompanies });
  const departments = useQuery({ queryKey: orgKeys.departments, queryFn: listDepartments });
  const filter = { organizationId, departmentId };
  const people = useQuery({ queryKey: orgKeys.people(filter), queryFn: () => listPeople(filter) });
  const everyone = useQuery({ queryKey: orgKeys.people({}), queryFn: () => listPeople({}), enabled: !!dialog });

  const companyName = (id: number) => companies.data?.find((c) => c.id === id)?.name ?? '—';
  const departmentsOf = (company?: number) => (departments.data ?? []).filter((d) => d.organizationId === company);
  const filterDepartments = useMemo(
    () => departmentOptions(nest(departmentsOf(organizationId), (d) => d.parentDepartmentId)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [departments.data, organizationId],
  );
  const formDepartments = departmentOptions(nest(departmentsOf(formCompany), (d) => d.parentDepartmentId));
  const rows = (people.data ?? []).filter((p) => matchesKeyword(p, keyword));

  const remove = useMutation({
    mutationFn: (id: number) => deleteEntity('people', id),
    onSuccess: () => {
      message.success('已删除');
      queryClient.invalidateQueries({ queryKey: ['org'] });
    },
    onError: (error) => message.error(errorText(error)),
  });

  const open = (record: Person | null) => {
    setFormCompany(record?.organizationId ?? organizationId);
    setDialog({ record });
  };

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Typography.Title level={3} style={{ margin: 0 }}>
          员工
        </Typography.Title>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => open(null)}>
          新增员工
        </Button>
      </Space>
      <Card size="small">
        <Space wrap style={{ marginBottom: 12 }}>
          <Select
            allowClear
            placeholder="全部公司"
            style={{ width: 200 }}
            value={organizationId}
            onChange={(v) => {
              setOrganizationId(v);
              setDepartmentId(undefined);
            }}
            options={(companies.data ?? []).map((c) => ({ value: c.id, label: c.name }))}
          />
          <TreeSelect
            allowClear
            placeholder="全部部门"
            style={{ width: 200 }}
            disabled={!organizationId}
            value={departmentId}
            onChange={(v) => setDepartmentId(v)}
            treeData={filterDepartments}
            treeDefaultExpandAll
          />
          <Input.Search
            allowClear
            placeholder="姓名、工号、邮箱或手机号"
            style={{ width: 260 }}
            onSearch={setKeyword}
            onChange={(e) => !e.target.value && setKeyword('')}
          />
        </Space>
        <Table<Person>
          rowKey="id"
          size="middle"
          loading={people.isPending}
          dataSource={rows}
          locale={{ emptyText: people.isError ? errorText(people.error) : '暂无员工' }}
          pagination={{ showSizeChanger: true, showTotal: (total) => `共 ${total} 人` }}
          scroll={{ x: 900 }}
          columns={[
            { title: '工号', dataIndex: 'employeeNo', width: 90 },
            { title: '姓名', dataIndex: 'name', width: 120 },
            { title: '公司', dataIndex: 'organizationId', render: companyName },
            { title: '部门', dataIndex: 'primaryDepartmentName', render: (v) => v ?? '—' },
            { title: '邮箱', dataIndex: 'email', render: (v) => v ?? '—' },
            { title: '手机号', dataIndex: 'mobile', render: (v) => v ?? '—' },
            { title: '状态', dataIndex: 'employmentStatus', width: 80, render: (v) => <EmploymentTag status={v} /> },
            {
              title: '操作',
              key: 'actions',
              width: 140,
              render: (_, person) => (
                <Space>
                  <Button type="link" size="small" onClick={() => open(person)}>
                    编辑
                  </Button>
                  <Popconfirm
                    title={`确定删除员工“${person.name}”？`}
                    okText="删除"
                    okButtonProps={{ danger: true }}
                    onConfirm={() => remove.mutate(person.id)}
                  >
                    <Button type="link" size="small" danger>
                      删除
                    </Button>
                  </Popconfirm>
                </Space>
              ),
            },
          ]}
        />
      </Card>

      <FormModal<PersonForm>
        title={dialog?.record ? '编辑员工' : '新增员工'}
        open={!!dialog}
        onCancel={() => setDialog(null)}
        initialValues={
          dialog?.record
            ? {
                organizationId: dialog.record.organizationId,
                primaryDepartmentId: dialog.record.primaryDepartmentId ?? undefined,
                name: dialog.record.name,
                employeeNo: dialog.record.employeeNo,
                email: dialog.record.email ?? '',
                mobile: dialog.record.mobile ?? '',
                managerPersonId: dialog.record.managerPersonId,
                employmentStatus: dialog.record.employmentStatus,
                managedDepartmentIds: managedIds(dialog.record),
              }
            : { organizationId, primaryDepartmentId: departmentId }
        }
        onSubmit={async (values) => {
          const record = dialog?.record ?? null;
          const metadata = { ...(record?.metadata ?? {}), managedDepartmentIds: values.managedDepartmentIds ?? [] };
          await savePerson(record?.id ?? null, {
            organizationId: values.organizationId,
            primaryDepartmentId: values.primaryDepartmentId,
            name: values.name,
            employeeNo: values.employeeNo?.trim() || undefined,
            email: values.email?.trim() ?? '',
            mobile: values.mobile?.trim() ?? '',
            managerPersonId: values.managerPersonId ?? undefined,
            employmentStatus: record ? values.employmentStatus : undefined,
            metadata,
          });
          message.success(record ? '员工已保存' : '员工已创建');
          setDialog(null);
          queryClient.invalidateQueries({ queryKey: ['org'] });
        }}
      >
        {(form) => (
          <>
            <Form.Item name="organizationId" label="公司" rules={[{ required: true, message: '请选择公司' }]}>
              <Select
                options={(companies.data ?? []).map((c) => ({ value: c.id, label: c.name }))}
                onChange={(v: number) => {
                  setFormCompany(v);
                  form.setFieldsValue({ primaryDepartmentId: undefined, managerPersonId: undefined, managedDepartmentIds: [] });
                }}
              />
            </Form.Item>
            <Form.Item name="primaryDepartmentId" label="所属部门" rules={[{ required: true, message: '请选择部门' }]}>
              <TreeSelect treeData={formDepartments} treeDefaultExpandAll disabled={!formCompany} />
            </Form.Item>
            <Form.Item name="name" label="姓名" rules={[{ required: true, whitespace: true, message: '请输入姓名' }]}>
              <Input maxLength={60} />
            </Form.Item>
            <Form.Item name="employeeNo" label="工号" extra="留空时自动编号">
              <Input maxLength={40} />
            </Form.Item>
            <Form.Item name="email" label="邮箱" rules={[{ type: 'email', message: '邮箱格式不正确' }]}>
              <Input maxLength={120} />
            </Form.Item>
            <Form.Item name="mobile" label="手机号">
              <Input maxLength={40} />
            </Form.Item>
            <Form.Item name="managerPersonId" label="直属经理">
              <Select
                allowClear
                showSearch
                optionFilterProp="label"
                options={(everyone.data ?? [])
                  .filter((p) => p.organizationId === formCompany && p.id !== dialog?.record?.id)
                  .map((p) => ({ value: p.id, label: `${p.name}（${p.employeeNo}）` }))}
              />
            </Form.Item>
            <Form.Item name="managedDepartmentIds" label="可确认的部门" extra="部门负责人可在部门确认页确认这些部门（含下级）员工的设备情况">
              <TreeSelect multiple treeData={formDepartments} treeDefaultExpandAll disabled={!formCompany} />
            </Form.Item>
            {dialog?.record && (
              <Form.Item name="employmentStatus" label="状态">
                <Select
                  options={[
                    { value: 'active', label: '在职' },
                    { value: 'inactive', label: '离职' },
                  ]}
                />
              </Form.Item>
            )}
          </>
        )}
      </FormModal>
    </div>
  );
}
