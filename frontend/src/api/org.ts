import { api } from '.';
import type { Company, Department, OrgLogEntry, Person } from './types';

export const orgKeys = {
  companies: ['org', 'companies'] as const,
  departments: ['org', 'departments'] as const,
  people: (filter: { organizationId?: number; departmentId?: number }) => ['org', 'people', filter] as const,
  logs: (kind: string, id: number) => ['org', 'logs', kind, id] as const,
};

export const listCompanies = () => api.get<Company[]>('/api/org/companies');
export const listDepartments = () => api.get<Department[]>('/api/org/departments');
export const listPeople = (filter: { organizationId?: number; departmentId?: number }) =>
  api.get<Person[]>('/api/org/people', filter);

export type CompanyInput = Pick<Company, 'name' | 'code' | 'status' | 'description' | 'parentOrganizationId'>;
export type DepartmentInput = Pick<Department, 'organizationId' | 'parentDepartmentId' | 'name' | 'code' | 'status'>;

export const saveCompany = (id: number | null, input: Partial<CompanyInput>) =>
  id === null ? api.post<Company>('/api/org/companies', input) : api.put<Company>(`/api/org/companies/${id}`, input);
export const saveDepartment = (id: number | null, input: Partial<DepartmentInput>) =>
  id === null
    ? api.post<Department>('/api/org/departments', input)
    : api.put<Department>(`/api/org/departments/${id}`, input);
export const savePerson = (id: number | null, input: Record<string, unknown>) =>
  id === null ? api.post<Person>('/api/org/people', input) : api.put<Person>(`/api/org/people/${id}`, input);

export const deleteEntity = (kind: 'companies' | 'departments' | 'people', id: number) =>
  api.delete<{ deleted: number }>(`/api/org/${kind}/${id}`);
export const entityLogs = (kind: 'companies' | 'departments' | 'people', id: number) =>
  api.get<OrgLogEntry[]>(`/api/org/${kind}/${id}/logs`);

export const companyInput = (c: Company): CompanyInput => ({
  name: c.name,
  code: c.code,
  status: c.status,
  description: c.description,
  parentOrganizationId: c.parentOrganizationId,
});
export const departmentInput = (d: Department): DepartmentInput => ({
  organizationId: d.organizationId,
  parentDepartmentId: d.parentDepartmentId,
  name: d.name,
  code: d.code,
  status: d.status,
});
