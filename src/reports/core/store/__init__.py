"""Results kept while the data is unchanged: the command's disk cache and its folder, the
web host's memory cache, and the file format of a kept frame."""
