"""What a report request needs besides the report itself: the values of its columns, the
hint for an empty result, and the totals of a result."""
