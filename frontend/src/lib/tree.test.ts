import { describe, expect, it } from 'vitest';
import { nest, subtreeIds } from './tree';

interface Row {
  id: number;
  parent: number | null;
}
const rows = (...pairs: [number, number | null][]): Row[] => pairs.map(([id, parent]) => ({ id, parent }));
const shape = (nodes: ReturnType<typeof nest<Row>>): unknown =>
  nodes.map((n) => (n.children.length ? { [n.row.id]: shape(n.children) } : n.row.id));

describe('nest', () => {
  it.each([
    ['a plain tree', rows([1, null], [2, 1], [3, 2], [4, null]), [{ 1: [{ 2: [3] }] }, 4]],
    ['a child listed before its parent', rows([3, 2], [2, null]), [{ 2: [3] }]],
    ['a missing parent', rows([5, 99], [6, 5]), [{ 5: [6] }]],
    ['a row that is its own parent', rows([7, 7]), [7]],
    ['a loop', rows([1, 2], [2, 1], [3, 1]), [{ 1: [3] }, 2]],
  ])('keeps every row of %s', (_name, input, expected) => {
    expect(shape(nest(input, (r) => r.parent))).toEqual(expected);
  });
});

describe('subtreeIds', () => {
  it('lists a row and its descendants', () => {
    const tree = nest(rows([1, null], [2, 1], [3, 2], [4, 1], [5, null]), (r) => r.parent);
    expect([...subtreeIds(tree, 2)].sort()).toEqual([2, 3]);
    expect([...subtreeIds(tree, 1)].sort()).toEqual([1, 2, 3, 4]);
    expect([...subtreeIds(tree, 42)]).toEqual([]);
  });
});
