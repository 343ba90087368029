"""The digest: what got worse in a window, what moved most, and what is wrong with the
data itself, gathered once per data version for the command and the first page."""
