import {
  App,
  Button,
  Card,
  Col,
  Descriptions,
  Empty,
  Form,
  Input,
  Popconfirm,
  Row,
  Select,
  Space,
  Table,
  Tree,
  TreeSelect,
  Typography,
} from 'antd';
import { ApartmentOutlined, BankOutlined, PlusOutlined } from '@ant-design/icons';
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  companyInput,
  deleteEntity,
  departmentInput,
  entityLogs,
  listCompanies,
  listDepartments,
  orgKeys,
  saveCompany,
  saveDepartment,
  type CompanyInput,
  type DepartmentInput,
} from '../api/org';
import type { Company, Department } from '../api/types';
import { FormModal } from '../components/FormModal';
import { OrgStatusTag } from '../components/StatusTag';
import { errorText } from '../lib/errors';
import { nest, type TreeNode } from '../lib/tree';

type Selection = { kind: 'company'; id: number } | { kind: 'department'; id: number } | null;

type Dialog =
  | { kind: 'company'; record: Company | null; parentId: number | null }
  | { kind: 'department'; record: Department | null; organizationId: number; parentId: number | null }
  | null;

interface TreeItem {
  key: string;
  title: ReactNode;
  icon?: ReactNode;
  children?: TreeItem[];
}

function label(name: string, code: string | null, status: string) {
  return (
    <Space size={4}>
      <span>{name}</span>
      {code && <Typography.Text type="secondary">{code}</Typography.Text>}
      {status !== 'active' && <OrgStatusTag status={status} />}
    </Space>
  );
}

function departmentItems(nodes: TreeNode<Department>[]): TreeItem[] {
  return nodes.map((node) => ({
    key: `d-${node.row.id}`,
    title: label(node.row.name, node.row.code, node.row.status),
    icon: <ApartmentOutlined />,
    children: departmentItems(node.children),
  }));
}

function companyItems(nodes: TreeNode<Company>[], departments: Department[]): TreeItem[] {
  return nodes.map((node) => {
    const own = departments.filter((d) => d.organizationId === node.row.id);
    return {
      key: `c-${node.row.id}`,
      title: label(node.row.name, node.row.code, node.row.status),
      icon: <BankOutlined />,
      children: [...companyItems(node.children, departments), ...departmentItems(nest(own, (d) => d.parentDepartmentId))],
    };
  });
}

function allKeys(items: TreeItem[]): string[] {
  return items.flatMap((item) => [item.key, ...allKeys(item.children ?? [])]);
}

function selectItems<T extends { id: number; name: string }>(nodes: TreeNode<T>[], disabled?: number): object[] {
  return nodes.map((node) => ({
    value: node.row.id,
    title: node.row.name,
    disabled: node.row.id === disabled,
    children: selectItems(node.children, disabled),
  }));
}

const statusOptions = [
  { value: 'active', label: '启用' },
  { value: 'inactive', label: '停用' },
];

function EntityLogs({ kind, id }: { kind: 'companies' | 'departments'; id: number }) {
  const logs = useQuery({ queryKey: orgKeys.logs(kind, id), queryFn: () => entityLogs(kind, id) });
  return (
    <Table
      rowKey="id"
      size="small"
      loading={logs.isPending}
      dataSource={logs.data ?? []}
      pagination={{ pageSize: 5, hideOnSinglePage: true }}
      columns={[
        { title: '时间', dataIndex: 'createdAt', width: 170 },
        { title: '操作', dataIndex: 'action', width: 120 },
        { title: '操作人', dataIndex: 'operatorName', width: 100 },
        { title: '详情', dataIndex: 'detail', render: (text: string) => <span style={{ whiteSpace: 'pre-wrap' }}>{text}</span> },
      ]}
    />
  );
}

export function OrganizationPage() {
  const { message } = App.useApp();
  const queryClient = useQueryClient();
  const companies = useQuery({ queryKey: orgKeys.companies, queryFn: listCompanies });
  const departments = useQuery({ queryKey: orgKeys.departments, queryFn: listDepartments });
  const [selection, setSelection] = useState<Selection>(null);
  const [dialog, setDialog] = useState<Dialog>(null);

  const companyTree = useMemo(() => nest(companies.data ?? [], (c) => c.parentOrganizationId), [companies.data]);
  const treeData = useMemo(() => companyItems(companyTree, departments.data ?? []), [companyTree, departments.data]);

  // Nodes open when they first appear (new ones too); what the user closed stays closed.
  const [expanded, setExpanded] = useState<string[]>([]);
  const known = useRef(new Set<string>());
  useEffect(() => {
    const fresh = allKeys(treeData).filter((key) => !known.current.has(key));
    fresh.forEach((key) => known.current.add(key));
    if (fresh.length > 0) setExpanded((keys) => [...keys, ...fresh]);
  }, [treeData]);

  const refresh = () => queryClient.invalidateQueries({ queryKey: ['org'] });
  const remove = useMutation({
    mutationFn: (target: Exclude<Selection, null>) =>
      deleteEntity(target.kind === 'company' ? 'companies' : 'departments', target.id),
    onSuccess: () => {
      message.success('已删除');
      setSelection(null);
      refresh();
    },
    onError: (error) => message.error(errorText(error)),
  });
  const toggle = useMutation({
    mutationFn: (target: Company | Department): Promise<Company | Department> => {
      const status = target.status === 'active' ? 'inactive' : 'active';
      return 'parentOrganizationId' in target
        ? saveCompany(target.id, { ...companyInput(target), status })
        : saveDepartment(target.id, { ...departmentInput(target), status });
    },
    onSuccess: (saved) => {
      message.success(saved.status === 'active' ? '已启用' : '已停用');
      refresh();
    },
    onError: (error) => message.error(errorText(error)),
  });

  const company = selection?.kind === 'company' ? companies.data?.find((c) => c.id === selection.id) : undefined;
  const department = selection?.kind === 'department' ? departments.data?.find((d) => d.id === selection.id) : undefined;
  const companyName = (id: number | null) => companies.data?.find((c) => c.id === id)?.name ?? '—';
  const departmentName = (id: number | null) => departments.data?.find((d) => d.id === id)?.name ?? '—';

  const afterSave = (text: string) => {
    message.success(text);
    setDialog(null);
    refresh();
  };

  const details = () => {
    if (company) {
      return (
        <Card
          title={<Space>公司：{company.name}<OrgStatusTag status={company.status} /></Space>}
          extra={
            <Space wrap>
              <Button onClick={() => setDialog({ kind: 'company', record: company, parentId: company.parentOrganizationId })}>编辑</Button>
              <Button onClick={() => setDialog({ kind: 'company', record: null, parentId: company.id })}>新增下级公司</Button>
              <Button onClick={() => setDialog({ kind: 'department', record: null, organizationId: company.id, parentId: null })}>
                新增部门
              </Button>
              <Popconfirm
                title={company.status === 'active' ? '确定停用该公司？' : '确定启用该公司？'}
                onConfirm={() => toggle.mutate(company)}
              >
                <Button>{company.status === 'active' ? '停用' : '启用'}</Button>
              </Popconfirm>
              <Popconfirm
                title="确定删除该公司？"
                description="删除后不可恢复。"
                okText="删除"
                okButtonProps={{ danger: true }}
                onConfirm={() => remove.mutate({ kind: 'company', id: company.id })}
              >
                <Button danger>删除</Button>
              </Popconfirm>
            </Space>
          }
        >
          <Descriptions column={{ xs: 1, md: 2 }} size="small">
            <Descriptions.Item label="编码">{company.code}</Descriptions.Item>
            <Descriptions.Item label="上级公司">{companyName(company.parentOrganizationId)}</Descriptions.Item>
            <Descriptions.Item label="说明">{company.description ?? '—'}</Descriptions.Item>
            <Descriptions.Item label="更新时间">{company.updatedAt}</Descriptions.Item>
          </Descriptions>
          <Typography.Title level={5}>操作日志</Typography.Title>
          <EntityLogs kind="companies" id={company.id} />
        </Card>
      );
    }
    if (department) {
      return (
        <Card
          title={<Space>部门：{department.name}<OrgStatusTag status={department.status} /></Space>}
          extra={
            <Space wrap>
              <Button
                onClick={() =>
                  setDialog({ kind: 'department', record: department, organizationId: department.organizationId, parentId: department.parentDepartmentId })
                }
              >
                编辑
              </Button>
              <Button
                onClick={() =>
                  setDialog({ kind: 'department', record: null, organizationId: department.organizationId, parentId: department.id })
                }
              >
                新增子部门
              </Button>
              <Popconfirm
                title={department.status === 'active' ? '确定停用该部门？' : '确定启用该部门？'}
                onConfirm={() => toggle.mutate(department)}
              >
                <Button>{department.status === 'active' ? '停用' : '启用'}</Button>
              </Popconfirm>
              <Popconfirm
                title="确定删除该部门？"
                description="删除后不可恢复。"
                okText="删除"
                okButtonProps={{ danger: true }}
                onConfirm={() => remove.mutate({ kind: 'department', id: department.id })}
              >
                <Button danger>删除</Button>
              </Popconfirm>
            </Space>
          }
        >
          <Descriptions column={{ xs: 1, md: 2 }} size="small">
            <Descriptions.Item label="编码">{department.code ?? '—'}</Descriptions.Item>
            <Descriptions.Item label="所属公司">{companyName(department.organizationId)}</Descriptions.Item>
            <Descriptions.Item label="上级部门">{departmentName(department.parentDepartmentId)}</Descriptions.Item>
            <Descriptions.Item label="更新时间">{department.updatedAt}</Descriptions.Item>
          </Descriptions>
          <Typography.Title level={5}>操作日志</Typography.Title>
          <EntityLogs kind="departments" id={department.id} />
        </Card>
      );
    }
    return (
      <Card>
        <Empty description="在左侧选择公司或部门" />
      </Card>
    );
  };

  const companyDialog = dialog?.kind === 'company' ? dialog : null;
  const departmentDialog = dialog?.kind === 'department' ? dialog : null;
  const departmentChoices = departmentDialog
    ? selectItems(
        nest((departments.data ?? []).filter((d) => d.organizationId === departmentDialog.organizationId), (d) => d.parentDepartmentId),
        departmentDialog.record?.id,
      )
    : [];

  return (
    <div>
      <Space style={{ marginBottom: 16, width: '100%', justifyContent: 'space-between' }} wrap>
        <Typography.Title level={3} style={{ margin: 0 }}>
          组织架构
        </Typography.Title>
        <Button type="primary" icon={<PlusOutlined />} onClick={() => setDialog({ kind: 'company', record: null, parentId: null })}>
          新增公司
        </Button>
      </Space>
      <Row gutter={16}>
        <Col xs={24} lg={9}>
          <Card size="small" loading={companies.isPending || departments.isPending}>
            {companies.isError ? (
              <Typography.Text type="danger">{errorText(companies.error)}</Typography.Text>
            ) : treeData.length === 0 ? (
              <Empty description="还没有公司" />
            ) : (
              <Tree
                showIcon
                blockNode
                expandedKeys={expanded}
                onExpand={(keys) => setExpanded(keys.map(String))}
                treeData={treeData}
                selectedKeys={selection ? [`${selection.kind === 'company' ? 'c' : 'd'}-${selection.id}`] : []}
                onSelect={(keys) => {
                  const key = String(keys[0] ?? '');
                  const id = Number(key.slice(2));
                  setSelection(key ? { kind: key.startsWith('c-') ? 'company' : 'department', id } : null);
                }}
              />
            )}
          </Card>
        </Col>
        <Col xs={24} lg={15}>
          {details()}
        </Col>
      </Row>

      <FormModal<CompanyInput>
        title={companyDialog?.record ? '编辑公司' : '新增公司'}
        open={!!companyDialog}
        onCancel={() => setDialog(null)}
        initialValues={
          companyDialog?.record
            ? companyInput(companyDialog.record)
            : { parentOrganizationId: companyDialog?.parentId ?? null, status: 'active' }
        }
        onSubmit={async (values) => {
          const saved = await saveCompany(companyDialog?.record?.id ?? null, {
            ...values,
            code: values.code?.trim() || undefined,
            description: values.description?.trim() || null,
            parentOrganizationId: values.parentOrganizationId ?? null,
          });
          setSelection({ kind: 'company', id: saved.id });
          afterSave(companyDialog?.record ? '公司已保存' : '公司已创建');
        }}
      >
        <Form.Item name="name" label="公司名称" rules={[{ required: true, whitespace: true, message: '请输入公司名称' }]}>
          <Input maxLength={100} />
        </Form.Item>
        <Form.Item name="code" label="编码" extra="留空时自动编号">
          <Input maxLength={40} />
        </Form.Item>
        <Form.Item name="parentOrganizationId" label="上级公司">
          <TreeSelect allowClear treeDefaultExpandAll placeholder="无（顶级公司）" treeData={selectItems(companyTree, companyDialog?.record?.id)} />
        </Form.Item>
        {companyDialog?.record && (
          <Form.Item name="status" label="状态">
            <Select options={statusOptions} />
          </Form.Item>
        )}
        <Form.Item name="description" label="说明">
          <Input.TextArea rows={2} maxLength={500} />
        </Form.Item>
      </FormModal>

      <FormModal<DepartmentInput>
        title={departmentDialog?.record ? '编辑部门' : '新增部门'}
        open={!!departmentDialog}
        onCancel={() => setDialog(null)}
        initialValues={
          departmentDialog?.record
            ? departmentInput(departmentDialog.record)
            : { organizationId: departmentDialog?.organizationId, parentDepartmentId: departmentDialog?.parentId ?? null }
        }
        onSubmit={async (values) => {
          const saved = await saveDepartment(departmentDialog?.record?.id ?? null, {
            ...values,
            code: values.code?.trim() || undefined,
            parentDepartmentId: values.parentDepartmentId ?? null,
          });
          setSelection({ kind: 'department', id: saved.id });
          afterSave(departmentDialog?.record ? '部门已保存' : '部门已创建');
        }}
      >
        <Form.Item name="organizationId" label="所属公司" rules={[{ required: true, message: '请选择公司' }]}>
          <Select options={(companies.data ?? []).map((c) => ({ value: c.id, label: c.name }))} />
        </Form.Item>
        <Form.Item name="parentDepartmentId" label="上级部门">
          <TreeSelect allowClear treeDefaultExpandAll placeholder="无（公司下的一级部门）" treeData={departmentChoices} />
        </Form.Item>
        <Form.Item name="name" label="部门名称" rules={[{ required: true, whitespace: true, message: '请输入部门名称' }]}>
          <Input maxLength={100} />
        </Form.Item>
        <Form.Item name="code" label="编码" extra="留空时自动编号">
          <Input maxLength={40} />
        </Form.Item>
        {departmentDialog?.record && (
          <Form.Item name="status" label="状态">
            <Select options={statusOptions} />
          </Form.Item>
        )}
      </FormModal>
    </div>
  );
}
