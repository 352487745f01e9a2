// A mind map's Markdown (headings and indented lists) as a tree laid out left to right.

export interface MindNode {
  text: string
  children: MindNode[]
}

export interface PlacedNode {
  text: string
  depth: number
  x: number
  y: number
  parent: number | null
}

/** Headings nest by their level, list items below the last heading by their indentation. */
export function parseMindmap(markdown: string): MindNode | null {
  const root: MindNode = { text: '', children: [] }
  // Stack of [level, node]; headings take levels 1–6, list items 10 + indentation.
  const stack: Array<[number, MindNode]> = [[0, root]]
  for (const raw of markdown.split('\n')) {
    if (!raw.trim() || raw.trim().startsWith('```')) continue
    const heading = /^(#{1,6})\s+(.*)$/.exec(raw.trim())
    const item = /^(\s*)[-*+]\s+(.*)$/.exec(raw)
    let level: number
    let text: string
    if (heading) {
      level = (heading[1] ?? '').length
      text = heading[2] ?? ''
    } else if (item) {
      level = 10 + (item[1] ?? '').replace(/\t/g, '  ').length
      text = item[2] ?? ''
    } else continue
    while (stack.length > 1 && (stack.at(-1)?.[0] ?? 0) >= level) stack.pop()
    const node: MindNode = { text: text.trim(), children: [] }
    ;(stack.at(-1)?.[1] ?? root).children.push(node)
    stack.push([level, node])
  }
  const [only] = root.children
  if (!only) return null
  return root.children.length === 1 ? only : { text: '', children: root.children }
}

/** Leaves one row apart, each parent centred on its children, one column per depth. */
export function layoutMindmap(tree: MindNode, columnWidth = 180, rowHeight = 34): { nodes: PlacedNode[]; width: number; height: number } {
  const nodes: PlacedNode[] = []
  let row = 0
  let deepest = 0
  const place = (node: MindNode, depth: number, parent: number | null): number => {
    const index = nodes.length
    const placed: PlacedNode = { text: node.text, depth, x: depth * columnWidth, y: 0, parent }
    nodes.push(placed)
    deepest = Math.max(deepest, depth)
    if (node.children.length === 0) {
      placed.y = row++ * rowHeight
    } else {
      const ys = node.children.map((c) => nodes[place(c, depth + 1, index)]?.y ?? 0)
      placed.y = ((ys[0] ?? 0) + (ys.at(-1) ?? 0)) / 2
    }
    return index
  }
  place(tree, 0, null)
  return { nodes, width: (deepest + 1) * columnWidth, height: Math.max(1, row) * rowHeight }
}
