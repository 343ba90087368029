"""A host's helper module checked as the reports' ``dependencies``: the contract of
names and calls, and the table of caller objects and texts that try to write SQL
through filters, grouping and ordering (``reports check-helpers``).

``attacks`` holds the table, ``judging`` judges each attack's text without a database,
``canary`` runs each through a report against one, ``check.check_helpers`` does all
three in order. Nothing is imported here: the command line registers the subcommand
without loading numpy and pandas.
"""
