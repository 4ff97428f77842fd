// Nests flat rows by their parent link. A row whose parent is missing, or that sits in a loop, becomes a root
// so that nothing the server lists disappears from the tree.

export interface TreeNode<T> {
  row: T;
  children: TreeNode<T>[];
}

export function nest<T extends { id: number }>(rows: T[], parentOf: (row: T) => number | null): TreeNode<T>[] {
  const byId = new Map(rows.map((row) => [row.id, row]));
  const nodes = new Map(rows.map((row) => [row.id, { row, children: [] as TreeNode<T>[] }]));
  const roots: TreeNode<T>[] = [];
  const reachesItself = (row: T): boolean => {
    const seen = new Set<number>();
    let parent = parentOf(row);
    while (parent !== null && byId.has(parent)) {
      if (parent === row.id) return true;
      if (seen.has(parent)) return false;
      seen.add(parent);
      parent = parentOf(byId.get(parent)!);
    }
    return false;
  };
  for (const row of rows) {
    const parent = parentOf(row);
    const node = nodes.get(row.id)!;
    if (parent === null || !nodes.has(parent) || parent === row.id || reachesItself(row)) roots.push(node);
    else nodes.get(parent)!.children.push(node);
  }
  return roots;
}

// The ids of a row and everything under it.
export function subtreeIds<T extends { id: number }>(roots: TreeNode<T>[], id: number): Set<number> {
  const out = new Set<number>();
  const visit = (node: TreeNode<T>, inside: boolean) => {
    const here = inside || node.row.id === id;
    if (here) out.add(node.row.id);
    node.children.forEach((child) => visit(child, here));
  };
  roots.forEach((root) => visit(root, false));
  return out;
}
