"""An independent S3 client (boto3) that checks what the store did.

    python s3_peer.py get BUCKET KEY      the object's body on stdout
    python s3_peer.py put BUCKET KEY      stores stdin as the object's body
    python s3_peer.py delete BUCKET KEY

Connection from the environment: VELA_S3_ENDPOINT (host:port),
VELA_S3_CA_FILE, VELA_S3_ACCESS_KEY, VELA_S3_SECRET_KEY. Exits 3 when the
object does not exist.
"""

import os
import sys

import boto3
from botocore.exceptions import ClientError


def main():
    op, bucket, key = sys.argv[1:4]
    e = os.environ
    s3 = boto3.client("s3", endpoint_url="https://" + e["VELA_S3_ENDPOINT"], verify=e["VELA_S3_CA_FILE"],
                      region_name="us-east-1", aws_access_key_id=e["VELA_S3_ACCESS_KEY"],
                      aws_secret_access_key=e["VELA_S3_SECRET_KEY"])
    try:
        if op == "get":
            sys.stdout.buffer.write(s3.get_object(Bucket=bucket, Key=key)["Body"].read())
        elif op == "put":
            s3.put_object(Bucket=bucket, Key=key, Body=sys.stdin.buffer.read())
        elif op == "delete":
            s3.delete_object(Bucket=bucket, Key=key)
        else:
            sys.exit("unknown operation " + op)
    except ClientError as err:
        if err.response.get("Error", {}).get("Code") in ("NoSuchKey", "404"):
            sys.exit(3)
        raise


if __name__ == "__main__":
    main()
