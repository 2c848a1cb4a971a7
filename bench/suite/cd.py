"""CD, the Are We Fast Yet macro benchmark: collision detection between simulated aircraft.

The suite's CD (after the CDx real-time benchmark): n aircraft fly for 200 frames; each frame the
detector updates the aircraft's positions in a red-black tree, draws every motion onto a voxel
map (another red-black tree, keyed by voxel) to find the motions that may meet, and tests those
pairs for an intersection. run(n) answers the number of collisions over all frames, the suite's
verification value (42 for 2 aircraft, 4305 for 100, 8655 for 200, 14484 for 500 and 1000).
"""

import math

SIZE = 100
SMALL = 2

MIN_X = MIN_Y = 0.0
MAX_X = MAX_Y = 1000.0
MIN_Z = 0.0
MAX_Z = 10.0
PROXIMITY_RADIUS = 1.0
GOOD_VOXEL_SIZE = PROXIMITY_RADIUS * 2.0


# ---------------------------------------------------------------------------------------------
# A red-black tree with parent links, after Cormen et al.


class Node:
    __slots__ = ("key", "value", "left", "right", "parent", "red")

    def __init__(self, key, value):
        self.key = key
        self.value = value
        self.left = None
        self.right = None
        self.parent = None
        self.red = True

    def successor(self):
        x = self
        if x.right is not None:
            return tree_minimum(x.right)
        y = x.parent
        while y is not None and x is y.right:
            x = y
            y = y.parent
        return y


def tree_minimum(x):
    while x.left is not None:
        x = x.left
    return x


class RedBlackTree:
    def __init__(self):
        self.root = None

    def put(self, key, value):
        """Answers the key's old value, None when it is new."""
        inserted = self.tree_insert(key, value)
        if not isinstance(inserted, Node):
            return inserted[0]
        x = inserted
        while x is not self.root and x.parent.red:
            if x.parent is x.parent.parent.left:
                y = x.parent.parent.right
                if y is not None and y.red:
                    x.parent.red = False
                    y.red = False
                    x.parent.parent.red = True
                    x = x.parent.parent
                else:
                    if x is x.parent.right:
                        x = x.parent
                        self.left_rotate(x)
                    x.parent.red = False
                    x.parent.parent.red = True
                    self.right_rotate(x.parent.parent)
            else:
                y = x.parent.parent.left
                if y is not None and y.red:
                    x.parent.red = False
                    y.red = False
                    x.parent.parent.red = True
                    x = x.parent.parent
                else:
                    if x is x.parent.left:
                        x = x.parent
                        self.right_rotate(x)
                    x.parent.red = False
                    x.parent.parent.red = True
                    self.left_rotate(x.parent.parent)
        self.root.red = False
        return None

    def remove(self, key):
        z = self.find_node(key)
        if z is None:
            return None
        # y is the node that is really taken out: z itself or its successor.
        y = z if z.left is None or z.right is None else z.successor()
        x = y.left if y.left is not None else y.right
        if x is not None:
            x.parent = y.parent
            x_parent = None
        else:
            x_parent = y.parent
        if y.parent is None:
            self.root = x
        elif y is y.parent.left:
            y.parent.left = x
        else:
            y.parent.right = x
        if y is not z:
            if not y.red:
                self.remove_fixup(x, x_parent)
            y.parent = z.parent
            y.red = z.red
            y.left = z.left
            y.right = z.right
            if z.left is not None:
                z.left.parent = y
            if z.right is not None:
                z.right.parent = y
            if z.parent is not None:
                if z.parent.left is z:
                    z.parent.left = y
                else:
                    z.parent.right = y
            else:
                self.root = y
        elif not y.red:
            self.remove_fixup(x, x_parent)
        return z.value

    def get(self, key):
        node = self.find_node(key)
        return None if node is None else node.value

    def for_each(self, fn):
        if self.root is None:
            return
        current = tree_minimum(self.root)
        while current is not None:
            fn(current.key, current.value)
            current = current.successor()

    def find_node(self, key):
        current = self.root
        while current is not None:
            c = compare(key, current.key)
            if c == 0:
                return current
            current = current.left if c < 0 else current.right
        return None

    def tree_insert(self, key, value):
        """The new node, or a 1-tuple of the old value when the key was there."""
        y = None
        x = self.root
        while x is not None:
            y = x
            c = compare(key, x.key)
            if c == 0:
                old = x.value
                x.value = value
                return (old,)
            x = x.left if c < 0 else x.right
        z = Node(key, value)
        z.parent = y
        if y is None:
            self.root = z
        elif compare(key, y.key) < 0:
            y.left = z
        else:
            y.right = z
        return z

    def left_rotate(self, x):
        y = x.right
        x.right = y.left
        if y.left is not None:
            y.left.parent = x
        y.parent = x.parent
        if x.parent is None:
            self.root = y
        elif x is x.parent.left:
            x.parent.left = y
        else:
            x.parent.right = y
        y.left = x
        x.parent = y
        return y

    def right_rotate(self, y):
        x = y.left
        y.left = x.right
        if x.right is not None:
            x.right.parent = y
        x.parent = y.parent
        if y.parent is None:
            self.root = x
        elif y is y.parent.left:
            y.parent.left = x
        else:
            y.parent.right = x
        x.right = y
        y.parent = x
        return x

    def remove_fixup(self, x, x_parent):
        while x is not self.root and (x is None or not x.red):
            if x is not None:
                x_parent = x.parent
            if x is x_parent.left:
                w = x_parent.right
                if w.red:
                    w.red = False
                    x_parent.red = True
                    self.left_rotate(x_parent)
                    w = x_parent.right
                if (w.left is None or not w.left.red) and (w.right is None or not w.right.red):
                    w.red = True
                    x = x_parent
                else:
                    if w.right is None or not w.right.red:
                        w.left.red = False
                        w.red = True
                        self.right_rotate(w)
                        w = x_parent.right
                    w.red = x_parent.red
                    x_parent.red = False
                    w.right.red = False
                    self.left_rotate(x_parent)
                    x = self.root
            else:
                w = x_parent.left
                if w.red:
                    w.red = False
                    x_parent.red = True
                    self.right_rotate(x_parent)
                    w = x_parent.left
                if (w.right is None or not w.right.red) and (w.left is None or not w.left.red):
                    w.red = True
                    x = x_parent
                else:
                    if w.left is None or not w.left.red:
                        w.right.red = False
                        w.red = True
                        self.left_rotate(w)
                        w = x_parent.left
                    w.red = x_parent.red
                    x_parent.red = False
                    w.left.red = False
                    self.right_rotate(x_parent)
                    x = self.root
        if x is not None:
            x.red = False


def compare(a, b):
    """Keys are call signs (integers) or voxels (pairs of floats, compared by x then y)."""
    return (a > b) - (a < b)


# ---------------------------------------------------------------------------------------------
# Geometry


class Vector3D:
    __slots__ = ("x", "y", "z")

    def __init__(self, x, y, z):
        self.x = x
        self.y = y
        self.z = z

    def plus(self, o):
        return Vector3D(self.x + o.x, self.y + o.y, self.z + o.z)

    def minus(self, o):
        return Vector3D(self.x - o.x, self.y - o.y, self.z - o.z)

    def dot(self, o):
        return self.x * o.x + self.y * o.y + self.z * o.z

    def squared_magnitude(self):
        return self.dot(self)

    def magnitude(self):
        return math.sqrt(self.squared_magnitude())

    def times(self, amount):
        return Vector3D(self.x * amount, self.y * amount, self.z * amount)


class Motion:
    def __init__(self, callsign, pos_one, pos_two):
        self.callsign = callsign
        self.pos_one = pos_one
        self.pos_two = pos_two

    def delta(self):
        return self.pos_two.minus(self.pos_one)

    def find_intersection(self, other):
        init1 = self.pos_one
        init2 = other.pos_one
        vec1 = self.delta()
        vec2 = other.delta()
        radius = PROXIMITY_RADIUS
        # The quadratic in the time at which the two are radius apart.
        a = vec2.minus(vec1).squared_magnitude()
        if a != 0.0:
            b = 2.0 * (init1.x * vec1.x - init1.x * vec2.x - init2.x * vec1.x + init2.x * vec2.x
                       + init1.y * vec1.y - init1.y * vec2.y - init2.y * vec1.y + init2.y * vec2.y
                       + init1.z * vec1.z - init1.z * vec2.z - init2.z * vec1.z + init2.z * vec2.z)
            c = (-radius * radius + (init2.x - init1.x) * (init2.x - init1.x)
                 + (init2.y - init1.y) * (init2.y - init1.y)
                 + (init2.z - init1.z) * (init2.z - init1.z))
            discr = b * b - 4.0 * a * c
            if discr < 0.0:
                return None
            v1 = (-b - math.sqrt(discr)) / (2.0 * a)
            v2 = (-b + math.sqrt(discr)) / (2.0 * a)
            if v1 <= v2 and ((v1 <= 1.0 and 1.0 <= v2) or (v1 <= 0.0 and 0.0 <= v2)
                             or (0.0 <= v1 and v2 <= 1.0)):
                # A collision that began before the frame is reported at its start.
                v = 0.0 if v1 <= 0.0 else v1
                result1 = init1.plus(vec1.times(v))
                result2 = init2.plus(vec2.times(v))
                result = result1.plus(result2).times(0.5)
                if (MIN_X <= result.x <= MAX_X and MIN_Y <= result.y <= MAX_Y
                        and MIN_Z <= result.z <= MAX_Z):
                    return result
            return None
        dist = init2.minus(init1).magnitude()
        if dist <= radius:
            return init1.plus(init2).times(0.5)
        return None


# ---------------------------------------------------------------------------------------------
# The detector


class Simulator:
    def __init__(self, num_aircraft):
        self.aircraft = list(range(num_aircraft))

    def simulate(self, time):
        frame = []
        for i in range(0, len(self.aircraft), 2):
            frame.append((self.aircraft[i],
                          Vector3D(time, math.cos(time) * 2 + i * 3, 10.0)))
            frame.append((self.aircraft[i + 1],
                          Vector3D(time, math.sin(time) * 2 + i * 3, 10.0)))
        return frame


HORIZONTAL = (GOOD_VOXEL_SIZE, 0.0)
VERTICAL = (0.0, GOOD_VOXEL_SIZE)


def plus2(a, b):
    return (a[0] + b[0], a[1] + b[1])


def minus2(a, b):
    return (a[0] - b[0], a[1] - b[1])


def divide(a, b):
    """a / b as the suite's floats divide: a zero divisor gives an infinity, or NaN for 0 / 0."""
    if b != 0.0:
        return a / b
    if a == 0.0 or a != a:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def is_in_voxel(voxel, motion):
    v_x, v_y = voxel
    if v_x > MAX_X or v_x < MIN_X or v_y > MAX_Y or v_y < MIN_Y:
        return False
    init = motion.pos_one
    fin = motion.pos_two
    v_s = GOOD_VOXEL_SIZE
    r = PROXIMITY_RADIUS / 2.0
    x0 = init.x
    xv = fin.x - init.x
    y0 = init.y
    yv = fin.y - init.y
    low_x = divide(v_x - r - x0, xv)
    high_x = divide(v_x + v_s + r - x0, xv)
    if xv < 0.0:
        low_x, high_x = high_x, low_x
    low_y = divide(v_y - r - y0, yv)
    high_y = divide(v_y + v_s + r - y0, yv)
    if yv < 0.0:
        low_y, high_y = high_y, low_y
    return (((xv == 0.0 and v_x <= x0 + r and x0 - r <= v_x + v_s)
             or ((low_x <= 1.0 and 1.0 <= high_x) or (low_x <= 0.0 and 0.0 <= high_x)
                 or (0.0 <= low_x and high_x <= 1.0)))
            and ((yv == 0.0 and v_y <= y0 + r and y0 - r <= v_y + v_s)
                 or ((low_y <= 1.0 and 1.0 <= high_y) or (low_y <= 0.0 and 0.0 <= high_y)
                     or (0.0 <= low_y and high_y <= 1.0))))


def voxel_hash(position):
    x_div = int(position.x / GOOD_VOXEL_SIZE)
    y_div = int(position.y / GOOD_VOXEL_SIZE)
    x = GOOD_VOXEL_SIZE * x_div
    y = GOOD_VOXEL_SIZE * y_div
    if position.x < 0:
        x -= GOOD_VOXEL_SIZE
    if position.y < 0:
        y -= GOOD_VOXEL_SIZE
    return (x, y)


class CollisionDetector:
    def __init__(self):
        self.state = RedBlackTree()

    def handle_new_frame(self, frame):
        motions = []
        seen = RedBlackTree()
        for callsign, position in frame:
            old_position = self.state.put(callsign, position)
            seen.put(callsign, True)
            # A new aircraft counts as standing still.
            if old_position is None:
                old_position = position
            motions.append(Motion(callsign, old_position, position))
        # Aircraft no longer present leave the state.
        to_remove = []
        self.state.for_each(lambda k, v: None if seen.get(k) else to_remove.append(k))
        for k in to_remove:
            self.state.remove(k)
        collisions = []
        for reduced in self.reduce_collision_set(motions):
            for i, motion1 in enumerate(reduced):
                for motion2 in reduced[i + 1:]:
                    collision = motion1.find_intersection(motion2)
                    if collision is not None:
                        collisions.append((motion1.callsign, motion2.callsign, collision))
        return collisions

    def reduce_collision_set(self, motions):
        voxel_map = RedBlackTree()
        for motion in motions:
            self.draw_motion_on_voxel_map(voxel_map, motion)
        result = []
        voxel_map.for_each(lambda k, v: result.append(v) if len(v) > 1 else None)
        return result

    def draw_motion_on_voxel_map(self, voxel_map, motion):
        seen = RedBlackTree()
        self.recurse(voxel_map, seen, voxel_hash(motion.pos_one), motion)

    def recurse(self, voxel_map, seen, next_voxel, motion):
        if not is_in_voxel(next_voxel, motion):
            return
        if seen.put(next_voxel, True):
            return
        motions = voxel_map.get(next_voxel)
        if motions is None:
            motions = []
            voxel_map.put(next_voxel, motions)
        motions.append(motion)
        self.recurse(voxel_map, seen, minus2(next_voxel, HORIZONTAL), motion)
        self.recurse(voxel_map, seen, plus2(next_voxel, HORIZONTAL), motion)
        self.recurse(voxel_map, seen, minus2(next_voxel, VERTICAL), motion)
        self.recurse(voxel_map, seen, plus2(next_voxel, VERTICAL), motion)
        self.recurse(voxel_map, seen, minus2(minus2(next_voxel, HORIZONTAL), VERTICAL), motion)
        self.recurse(voxel_map, seen, plus2(minus2(next_voxel, HORIZONTAL), VERTICAL), motion)
        self.recurse(voxel_map, seen, minus2(plus2(next_voxel, HORIZONTAL), VERTICAL), motion)
        self.recurse(voxel_map, seen, plus2(plus2(next_voxel, HORIZONTAL), VERTICAL), motion)


def run(n):
    simulator = Simulator(n)
    detector = CollisionDetector()
    collisions = 0
    for i in range(200):
        time = i / 10.0
        collisions += len(detector.handle_new_frame(simulator.simulate(time)))
    return collisions
