"""Placeholder example until the solver lands: loads the module."""
import lomvar

print("lomvar loaded:", lomvar.__name__)
