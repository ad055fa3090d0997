"""The figures of the long runs and the benchmarks."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Summary:
    """The median of some measurements, with the smallest, the largest and their count."""

    median: float
    low: float
    high: float
    count: int

    @classmethod
    def of(cls, values):
        ordered = sorted(values)
        if not ordered:
            raise ValueError("no values to summarise")
        n = len(ordered)
        middle = n // 2
        median = ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2
        return cls(median, ordered[0], ordered[-1], n)

    def scaled(self, factor):
        return Summary(self.median * factor, self.low * factor, self.high * factor, self.count)


def ratios(ours, peers, scale=1):
    """Round by round, our time over the peer's (the peer's multiplied by scale)."""
    if len(ours) != len(peers):
        raise ValueError("ratios need as many rounds of each")
    return [a / (b * scale) for a, b in zip(ours, peers)]


# The soak's measures, with how much each may grow past its warm-up figure: a few
# descriptors, threads or handles, and for memory a tenth plus a few MiB.
MEASURES = (("rss (MiB)", 4, 0.1), ("fds", 4, 0), ("threads", 4, 0), ("handles", 4, 0))


def flatness(samples):
    """Whether the soak's samples stay flat, and the figures that say so.

    samples: (seconds, rss MiB, descriptors, threads, handles), one per sample. The warm-up
    figure is the sample a tenth into the run; the last quarter's highest may exceed it by
    the measure's slack."""
    total = len(samples)
    if total == 0:
        return False, "no samples"
    warm = max(total // 10, 1) - 1
    last = total * 3 // 4
    flat = True
    text = ""
    for m, (name, slack, share) in enumerate(MEASURES, start=1):
        values = [sample[m] for sample in samples]
        at_warm = values[warm]
        highest = max(values[last:])
        if highest > at_warm + slack + at_warm * share:
            flat = False
        text += (f"; {name} {at_warm} at warm-up, {highest} highest in the last quarter, "
                 f"{min(values)}-{max(values)} over the run")
    verdict = "flat" if flat else "GROWING"
    return flat, (f"{verdict}: {total} samples over {samples[-1][0]} s, warm-up at "
                  f"t={samples[warm][0]}s{text}")
