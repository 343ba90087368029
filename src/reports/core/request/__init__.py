"""A report request: its catalog entry, its checked fields and window, the query texts it
runs, and running them."""
