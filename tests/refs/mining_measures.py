"""The entropy the miners compute, in the order they compute it: shared by the miners' result
references and their step-by-step models."""
import math


def entropy_nats(counts, n):
    """-sum p ln p with p = c * (1 / n), in count order; 0 for n <= 0; a negative sum is 0."""
    if n <= 0:
        return 0.0
    r = 1.0 / n
    h = 0.0
    for c in counts:
        if c > 0:
            p = c * r
            h -= p * math.log(p)
    return 0.0 if h < 0.0 else h
