import { ApiError } from '../api/client';

// The text to show for a failed request: the server's own message when it sent one.
export function errorText(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  if (error instanceof Error && error.message) return error.message;
  return '操作失败，请稍后重试';
}
