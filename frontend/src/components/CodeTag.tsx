import { Tag } from 'antd';

// A status code as a coloured tag with its Chinese label.
export function CodeTag({ table, code }: { table: Record<string, [string, string]>; code: string }) {
  const [text, color] = table[code] ?? [code, 'default'];
  return <Tag color={color}>{text}</Tag>;
}
