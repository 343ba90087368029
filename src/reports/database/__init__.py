"""Database access: throwaway clusters and their standbys, URLs as shown, cancels, how far
a standby lags, and the settings of report sessions."""
