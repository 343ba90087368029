"""Shaping a report's result: totals, roll-ups and comparisons of two windows."""
