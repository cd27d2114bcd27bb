"""Figures over rounds: each contender runs once per round, so ratios are taken round by round."""

import statistics


def spread(values):
    """min, median and max of a list of figures."""
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def per_round(numerators, denominators, offset=0.0):
    """The spread of numerator / (denominator + offset), each pair taken in the same round."""
    return spread([n / (d + offset) for n, d in zip(numerators, denominators)])


def format_spread(values, digits=2, scale=1.0, style="f"):
    """A spread as "min / median / max", each figure times `scale`."""
    return " / ".join(f"{values[key] * scale:.{digits}{style}}" for key in ("min", "median", "max"))
