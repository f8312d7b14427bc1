"""Demo of the vela engine."""

import vela


def main() -> None:
    print(f"vela {vela.__version__}")


if __name__ == "__main__":
    main()
