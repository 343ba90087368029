"""Results kept while the data is unchanged: the command's disk cache and its folder, the
web host's memory cache, the one interface over both and the one check of a data version
(result_store), and the file format of a kept frame."""
