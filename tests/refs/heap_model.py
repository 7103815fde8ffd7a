"""The order model shared by the miners' step-by-step models: the bounded top-K heap with the exact
moves of the standard library's push_heap / pop_heap under a min-heap order."""
import math


def ranks_above(nan_lowest, a, b):
    """Key a ranks strictly above key b; with nan_lowest a NaN ranks below every number."""
    if nan_lowest:
        if a != a:
            return False
        if b != b:
            return True
    return a > b


class TopKHeap:
    """Bounded binary min-heap on entry[key] (entries (utility, items, ig); key 0 = utility, 2 = gain).
    While not full a candidate is pushed (sifted up while its parent ranks above it) and the threshold
    becomes the top key once full; a full heap takes only a key ranking strictly above the threshold,
    after removing the top (the hole runs down to the child that does not rank above the other, the
    right one on equal keys, and the former last entry is sifted up from there)."""

    def __init__(self, cap, threshold=-math.inf, key=0, nan_lowest=False):
        self.a, self.cap, self.threshold, self.key, self.nan_lowest = [], cap, threshold, key, nan_lowest

    def _k(self, e):
        return e[self.key]

    def full(self):
        return len(self.a) >= self.cap

    def _up(self, hole, value):
        k = self._k(value)
        while hole > 0:
            parent = (hole - 1) // 2
            if not ranks_above(self.nan_lowest, self._k(self.a[parent]), k):
                break
            self.a[hole] = self.a[parent]
            hole = parent
        self.a[hole] = value

    def _remove_top(self):
        a = self.a
        n = len(a) - 1
        value = a[n]
        a[n] = a[0]
        hole = child = 0
        if n > 0:
            while child < (n - 1) // 2:
                child = 2 * (child + 1)
                if ranks_above(self.nan_lowest, self._k(a[child]), self._k(a[child - 1])):
                    child -= 1
                a[hole] = a[child]
                hole = child
            if n % 2 == 0 and child == (n - 2) // 2:
                child = 2 * (child + 1)
                a[hole] = a[child - 1]
                hole = child - 1
            self._up(hole, value)
        a.pop()

    def offer(self, e):
        if self.cap <= 0:
            return
        if not self.full():
            self.a.append(None)
            self._up(len(self.a) - 1, e)
            if self.full():
                self.threshold = self._k(self.a[0])
            return
        if not ranks_above(self.nan_lowest, self._k(e), self.threshold):
            return
        if len(self.a) > 1:
            self._remove_top()
            self.a.append(None)
        self._up(len(self.a) - 1, e)
        self.threshold = self._k(self.a[0])
