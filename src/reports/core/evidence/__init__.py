"""How sure a figure is: the orders behind each ratio, their intervals and bands, the
thresholds of the color tables, and the orders a report cannot place."""
