import { api } from '.';
import type { Asset } from './types';

export const assetKeys = {
  list: (params: { limit: number; offset: number; keyword: string }) => ['assets', 'list', params] as const,
  detail: (id: number) => ['assets', 'detail', id] as const,
};

export const listAssets = (params: { limit: number; offset: number; keyword: string }) =>
  api.page<Asset>('/api/assets', params);
export const getAsset = (id: number) => api.get<Asset>(`/api/assets/${id}`);
export const saveAsset = (id: number | null, input: Record<string, unknown>) =>
  id === null ? api.post<Asset>('/api/assets', input) : api.put<Asset>(`/api/assets/${id}`, input);
export const deleteAssets = (ids: number[]) => api.delete<{ deleted: number }>('/api/assets', { ids });
export const setAssetStatus = (ids: number[], status: string) =>
  api.patch<{ updated: number; status: string }>('/api/assets/status', { ids, status });
export const assignAsset = (id: number, personId: number) => api.post<Asset>(`/api/assets/${id}/assign`, { personId });
export const reportException = (id: number, note: string) => api.post<Asset>(`/api/assets/${id}/exception`, { note });
