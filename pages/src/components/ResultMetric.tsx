// Small blocks of the import results: a labelled count and the label of an import status.

export function ResultMetric({ label, value, danger = false }: { label: string; value: number; danger?: boolean }) {
  return (
    <div className={danger ? "result-metric is-danger" : "result-metric"}>
      <small>{label}</small>
      <strong>{value.toLocaleString()}</strong>
    </div>
  );
}

const STATUS_LABELS: Record<string, string> = {
  validating: "Validating",
  processing: "Processing",
  completed: "Completed",
  completed_with_errors: "Completed with notes",
  failed: "Could not process",
};

/** The label of an import status; any other status is given back unchanged. */
export function importStatusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status]! : status;
}
