"""Database access: the engines of both front ends, the catalog reads, the color tables,
throwaway clusters and their standbys, URLs as shown, cancels, how far a standby lags,
and the settings of report sessions."""
