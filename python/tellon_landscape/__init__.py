"""NumPy-side companion to the ``tellon`` landscape evolution module."""
