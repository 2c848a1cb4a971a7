"""Havlak, the Are We Fast Yet macro benchmark: loop recognition in a control-flow graph.

The suite's Havlak (after Hundt's loop recognition benchmark): a generated control-flow graph of
nested diamond-shaped loops; Havlak's algorithm (depth-first numbering, back and forward
predecessors, union-find) finds the loop nest. run(n) runs the suite's LoopTesterApp with n
dummy passes over a small graph (the suite's inner iterations), then 1 + n passes over the big one
(the suite makes 51), and answers the suite's verification values: the number of loops in the
loop structure graph (1605 + 3 (n - 1)) and the number of basic blocks (5213).
"""

SIZE = 25
SMALL = 0

# The big graph: parallel loop trees, loops per tree, base loops per loop.
PAR_LOOPS = 10
PPAR_LOOPS = 10
PPPAR_LOOPS = 5


class BasicBlock:
    def __init__(self, name):
        self.name = name
        self.in_edges = []
        self.out_edges = []


class ControlFlowGraph:
    def __init__(self):
        self.blocks = {}
        self.start = None

    def create_node(self, name):
        node = self.blocks.get(name)
        if node is None:
            node = BasicBlock(name)
            self.blocks[name] = node
            if len(self.blocks) == 1:
                self.start = node
        return node

    def add_edge(self, from_name, to_name):
        source = self.create_node(from_name)
        target = self.create_node(to_name)
        source.out_edges.append(target)
        target.in_edges.append(source)


class SimpleLoop:
    def __init__(self, header, reducible):
        self.counter = 0
        self.depth_level = 0
        self.parent = None
        self.is_root = False
        self.nesting_level = 0
        self.header = header
        self.reducible = reducible
        self.blocks = set()
        self.children = set()
        if header is not None:
            self.blocks.add(header)

    def set_parent(self, parent):
        self.parent = parent
        parent.children.add(self)

    def set_nesting_level(self, level):
        self.nesting_level = level
        if level == 0:
            self.is_root = True


class LoopStructureGraph:
    def __init__(self):
        self.root = SimpleLoop(None, False)
        self.root.set_nesting_level(0)
        self.loops = [self.root]

    def create_new_loop(self, header, reducible):
        loop = SimpleLoop(header, reducible)
        loop.counter = len(self.loops)
        self.loops.append(loop)
        return loop

    def calculate_nesting_level(self):
        for loop in self.loops:
            if not loop.is_root and loop.parent is None:
                loop.set_parent(self.root)
        self.calculate_nesting_level_rec(self.root, 0)

    def calculate_nesting_level_rec(self, loop, depth):
        loop.depth_level = depth
        for child in loop.children:
            self.calculate_nesting_level_rec(child, depth + 1)
            loop.set_nesting_level(max(loop.nesting_level, 1 + child.nesting_level))


class UnionFindNode:
    def __init__(self, block, dfs_number):
        self.parent = self
        self.block = block
        self.dfs_number = dfs_number
        self.loop = None

    def find_set(self):
        path = []
        node = self
        while node is not node.parent:
            if node.parent is not node.parent.parent:
                path.append(node)
            node = node.parent
        # Path compression: everything met now points at the representative.
        for n in path:
            n.parent = node
        return node

    def union(self, other):
        self.parent = other


UNVISITED = 2 ** 31 - 1
MAX_NON_BACK_PREDS = 32 * 1024

# The kinds of block.
BB_TOP, BB_NONHEADER, BB_REDUCIBLE, BB_SELF, BB_IRREDUCIBLE, BB_DEAD = range(6)


class HavlakLoopFinder:
    def __init__(self, cfg, lsg):
        self.cfg = cfg
        self.lsg = lsg
        self.number = {}
        self.nodes = []
        self.last = []

    def is_ancestor(self, w, v):
        return w <= v <= self.last[w]

    def do_dfs(self, block, current):
        self.nodes[current] = UnionFindNode(block, current)
        self.number[block] = current
        last_id = current
        for target in block.out_edges:
            if self.number[target] == UNVISITED:
                last_id = self.do_dfs(target, last_id + 1)
        self.last[current] = last_id
        return last_id

    def find_loops(self):
        cfg = self.cfg
        if cfg.start is None:
            return
        size = len(cfg.blocks)
        self.nodes = [None] * size
        self.last = [0] * size
        for block in cfg.blocks.values():
            self.number[block] = UNVISITED
        self.do_dfs(cfg.start, 0)

        # Sort each block's predecessors into back edges (from a descendant) and the others.
        non_back_preds = [set() for _ in range(size)]
        back_preds = [[] for _ in range(size)]
        header = [0] * size
        kind = [BB_NONHEADER] * size
        for w in range(size):
            node_w = self.nodes[w]
            if node_w is None:
                kind[w] = BB_DEAD
                continue
            for pred in node_w.block.in_edges:
                v = self.number[pred]
                if v != UNVISITED:
                    if self.is_ancestor(w, v):
                        back_preds[w].append(v)
                    else:
                        non_back_preds[w].add(v)

        # From the innermost candidate headers outwards, collapse each loop's body onto its header.
        for w in range(size - 1, -1, -1):
            node_w = self.nodes[w]
            if node_w is None:
                continue
            node_pool = []
            for v in back_preds[w]:
                if v != w:
                    node_pool.append(self.nodes[v].find_set())
                else:
                    kind[w] = BB_SELF
            work_list = list(node_pool)
            if node_pool:
                kind[w] = BB_REDUCIBLE
            while work_list:
                x = work_list.pop(0)
                if len(non_back_preds[x.dfs_number]) > MAX_NON_BACK_PREDS:
                    return
                for v in non_back_preds[x.dfs_number]:
                    ydash = self.nodes[v].find_set()
                    if not self.is_ancestor(w, ydash.dfs_number):
                        kind[w] = BB_IRREDUCIBLE
                        non_back_preds[w].add(ydash.dfs_number)
                    elif ydash.dfs_number != w and ydash not in node_pool:
                        work_list.append(ydash)
                        node_pool.append(ydash)
            if node_pool or kind[w] == BB_SELF:
                loop = self.lsg.create_new_loop(node_w.block, kind[w] != BB_IRREDUCIBLE)
                node_w.loop = loop
                for node in node_pool:
                    header[node.dfs_number] = w
                    node.union(node_w)
                    if node.loop is not None:
                        node.loop.set_parent(loop)
                    else:
                        loop.blocks.add(node.block)


class LoopTesterApp:
    def __init__(self):
        self.cfg = ControlFlowGraph()
        self.lsg = LoopStructureGraph()
        self.cfg.create_node(0)

    def build_diamond(self, start):
        self.cfg.add_edge(start, start + 1)
        self.cfg.add_edge(start, start + 2)
        self.cfg.add_edge(start + 1, start + 3)
        self.cfg.add_edge(start + 2, start + 3)
        return start + 3

    def build_connect(self, start, end):
        self.cfg.add_edge(start, end)

    def build_straight(self, start, n):
        for i in range(n):
            self.build_connect(start + i, start + i + 1)
        return start + n

    def build_base_loop(self, start):
        header = self.build_straight(start, 1)
        diamond1 = self.build_diamond(header)
        d11 = self.build_straight(diamond1, 1)
        diamond2 = self.build_diamond(d11)
        footer = self.build_straight(diamond2, 1)
        self.build_connect(diamond2, d11)
        self.build_connect(diamond1, header)
        self.build_connect(footer, start)
        return self.build_straight(footer, 1)

    def construct_simple_cfg(self):
        self.cfg.create_node(0)
        self.build_base_loop(0)
        self.cfg.create_node(1)
        self.build_connect(0, 2)

    def construct_cfg(self, par_loops, ppar_loops, pppar_loops):
        n = 2
        for _ in range(par_loops):
            self.cfg.create_node(n + 1)
            self.build_connect(2, n + 1)
            n += 1
            for _ in range(ppar_loops):
                top = n
                n = self.build_straight(n, 1)
                for _ in range(pppar_loops):
                    n = self.build_base_loop(n)
                bottom = self.build_straight(n, 1)
                self.build_connect(n, top)
                n = bottom
            self.build_connect(n, 1)

    def find_loops(self, lsg):
        HavlakLoopFinder(self.cfg, lsg).find_loops()

    def main(self, num_dummy_loops, find_loop_iterations, par_loops, ppar_loops, pppar_loops):
        self.construct_simple_cfg()
        for _ in range(num_dummy_loops):
            self.find_loops(self.lsg)
        self.construct_cfg(par_loops, ppar_loops, pppar_loops)
        self.find_loops(self.lsg)
        for _ in range(find_loop_iterations):
            self.find_loops(LoopStructureGraph())
        self.lsg.calculate_nesting_level()
        return [len(self.lsg.loops), len(self.cfg.blocks)]


def run(n):
    return LoopTesterApp().main(n, n, PAR_LOOPS, PPAR_LOOPS, PPPAR_LOOPS)
